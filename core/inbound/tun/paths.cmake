# The paths of the adapter's traffic: the inner listener's accept loop and
# TCP connection tasks, the UDP associations and the DNS interception relay.
add_library(tarnix_core_inbound_tun STATIC
  src/tun_dns.cpp
  src/tun_flow_target.cpp
  src/tun_tcp_accept.cpp
  src/tun_udp.cpp
)
target_include_directories(tarnix_core_inbound_tun PUBLIC include)
target_link_libraries(tarnix_core_inbound_tun PUBLIC tarnix_core_inbound_tun_packet tarnix_base
  tarnix_asio tarnix_core_error tarnix_core_common tarnix_core_app tarnix_core_relay
  tarnix_core_proxy tarnix_core_dns)

tarnix_test(core_inbound_tun_paths_tests LABEL unit
  SOURCES tests/paths/tun_paths_unit_test.cpp
  LIBS tarnix_core_inbound_tun tarnix_test_streams)

# dnsmasq as the local DNS server and as the resolver of fake-IP names, UDP
# echoes and an echo origin on loopback.
tarnix_test(core_inbound_tun_paths_interop_tests LABEL interop
  SOURCES
    tests/paths/tun_dns_interop_test.cpp
    tests/paths/tun_tcp_accept_interop_test.cpp
    tests/paths/tun_udp_interop_test.cpp
  LIBS tarnix_core_inbound_tun tarnix_core_outbound tarnix_test_files)

if(TARGET core_inbound_tun_paths_interop_tests)
  target_include_directories(core_inbound_tun_paths_interop_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/core/app/tests)
endif()
