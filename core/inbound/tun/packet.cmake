# The IP packet codec, the answer packets and the TCP address translation.
add_library(tarnix_core_inbound_tun_packet STATIC
  src/ip_checksum.cpp
  src/ip_packet.cpp
  src/tun_session_table.cpp
  src/tun_tcp_translate.cpp
  src/tun_udp_packet.cpp
)
target_include_directories(tarnix_core_inbound_tun_packet PUBLIC include)
target_link_libraries(tarnix_core_inbound_tun_packet PUBLIC tarnix_base tarnix_asio tarnix_core_error
  tarnix_core_common PRIVATE tarnix_crypto fmt::fmt)

tarnix_test(core_inbound_tun_packet_tests LABEL unit
  SOURCES tests/packet/ip_packet_test.cpp tests/packet/tun_translate_test.cpp
    tests/packet/packet_test_support.cpp
  LIBS tarnix_core_inbound_tun_packet tarnix_test_streams tarnix_test_files fmt::fmt)
