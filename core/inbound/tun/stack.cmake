# The packet engine and the set-up of TUN mode, over the three libraries above.
add_library(tarnix_core_inbound_tun_stack STATIC
  src/tun_inbound.cpp
  src/tun_stack.cpp
)
target_include_directories(tarnix_core_inbound_tun_stack PUBLIC include)
target_link_libraries(tarnix_core_inbound_tun_stack PUBLIC tarnix_base tarnix_asio
  tarnix_core_error tarnix_core_common tarnix_core_proxy tarnix_core_inbound_tun_packet
  tarnix_core_inbound_tun_device tarnix_core_inbound_tun
  PRIVATE tarnix_core_dns tarnix_core_relay tarnix_platform_log fmt::fmt)

tarnix_test(core_inbound_tun_stack_tests LABEL unit
  SOURCES tests/stack/tun_address_pool_test.cpp
  LIBS tarnix_core_inbound_tun_stack)
