# The virtual adapter: the tun device, its rtnetlink set-up and tear-down, and
# the link DNS through systemd-resolved.
add_library(tarnix_core_inbound_tun_device STATIC
  src/adapter_settings.cpp
  src/fixed_command.cpp
  src/route_netlink.cpp
  src/tun_adapter_create.cpp
  src/tun_device.cpp
)
target_include_directories(tarnix_core_inbound_tun_device PUBLIC include)
target_link_libraries(tarnix_core_inbound_tun_device PUBLIC tarnix_base tarnix_asio
  tarnix_core_error tarnix_core_common PRIVATE fmt::fmt)

tarnix_test(core_inbound_tun_device_tests LABEL e2e
  SOURCES tests/device/adapter_settings_test.cpp tests/device/tun_device_test.cpp
    tests/device/interface_pinning_test.cpp
  LIBS tarnix_core_inbound_tun_device tarnix_core_relay tarnix_test_files fmt::fmt)

if(TARGET core_inbound_tun_device_tests)
  target_include_directories(core_inbound_tun_device_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src ${PROJECT_SOURCE_DIR}/base/tests)
endif()
