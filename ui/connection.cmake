# The connection screens: the line list and the home pages, the pre-connect
# checks, the connect page with its mode switches, and the connect and
# disconnect flow over the shell's bridge.
set(_conn_dir ${CMAKE_CURRENT_SOURCE_DIR}/connection)
add_library(tarnix_ui_connection STATIC
  ${_conn_dir}/src/connect_flow.cpp
  ${_conn_dir}/src/connect_page.cpp
  ${_conn_dir}/src/home_page.cpp
  ${_conn_dir}/src/line_display.cpp
  ${_conn_dir}/src/line_gates.cpp
  ${_conn_dir}/src/line_widgets.cpp
  ${_conn_dir}/src/lines_page.cpp
  ${_conn_dir}/src/mode_switches.cpp
  ${_conn_dir}/src/phone_home_page.cpp
  ${_conn_dir}/src/user_guide.cpp
  # moc needs the headers of the QObject classes listed
  ${_conn_dir}/include/ui/connection/connect_page.hpp
  ${_conn_dir}/include/ui/connection/home_page.hpp
  ${_conn_dir}/include/ui/connection/line_widgets.hpp
  ${_conn_dir}/include/ui/connection/lines_page.hpp
  ${_conn_dir}/include/ui/connection/mode_switches.hpp
  ${_conn_dir}/include/ui/connection/phone_home_page.hpp)
set_target_properties(tarnix_ui_connection PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_connection PUBLIC ${_conn_dir}/include)
target_link_libraries(tarnix_ui_connection
  PUBLIC tarnix_ui_base tarnix_ui_status tarnix_ui_config tarnix_ui_settings tarnix_ui_pages_nav
    tarnix_ui_flows
  PRIVATE fmt::fmt)

tarnix_test(ui_connection_tests LABEL ui OWN_MAIN
  SOURCES
    ${_conn_dir}/tests/connect_flow_test.cpp
    ${_conn_dir}/tests/line_display_test.cpp
    ${_conn_dir}/tests/line_gates_test.cpp
    ${_conn_dir}/tests/lines_page_test.cpp
  LIBS tarnix_ui_connection tarnix_qt_test_main tarnix_test_files)

# The line list and the home page against the test backend.
tarnix_test(ui_lines_backend_tests LABEL interop OWN_MAIN
  SOURCES ${_conn_dir}/tests/lines_backend_test.cpp
  LIBS tarnix_ui_connection tarnix_ui_api_test_support tarnix_qt_test_main tarnix_test_files)

foreach(_test ui_connection_tests ui_lines_backend_tests)
  if(TARGET ${_test})
    target_include_directories(${_test} PRIVATE ${_conn_dir}/tests ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
  endif()
endforeach()

if(TARNIX_BUILD_TESTS)
  # The connect path through the real shell and service (system mode's test
  # bed in namespaces), with the UI against the test backend.
  tarnix_test(ui_connect_path_e2e_tests LABEL e2e OWN_MAIN
    SOURCES ${_conn_dir}/tests/connect_path_e2e_test.cpp
    LIBS tarnix_ui_connection tarnix_ui_api_test_support tarnix_shell tarnix_shell_test_main
      tarnix_shell_desktop_session tarnix_system_mode_fixture)
  target_include_directories(ui_connect_path_e2e_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/service ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
endif()
