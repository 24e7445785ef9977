# The flows after the first screen: the splash and login flows, the Setup after
# a login, and the update check.
add_library(tarnix_ui_flows STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/flows/src/account_forms.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/flows/src/login_flows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/flows/src/page_login_ui.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/flows/src/post_login_setup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/flows/src/splash_page.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/flows/src/update_check.cpp
  # moc needs the headers of the QObject classes listed
  ${CMAKE_CURRENT_SOURCE_DIR}/flows/include/ui/flows/update_check.hpp)
set_target_properties(tarnix_ui_flows PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_flows PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/flows/include)
target_link_libraries(tarnix_ui_flows
  PUBLIC tarnix_ui_base tarnix_ui_config tarnix_ui_settings tarnix_ui_pages_nav Qt6::Gui)

tarnix_test(ui_flows_tests LABEL ui OWN_MAIN
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests/update_check_test.cpp
  LIBS tarnix_ui_flows tarnix_qt_test_main tarnix_test_files)

# The login flows against the test backend (tests/peers/backend_api.py).
tarnix_test(ui_login_flows_tests LABEL interop OWN_MAIN
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests/login_flows_test.cpp
  LIBS tarnix_ui_flows tarnix_ui_api_test_support tarnix_qt_test_main tarnix_test_files)
if(TARGET ui_flows_tests)
  target_include_directories(ui_flows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
endif()
if(TARGET ui_login_flows_tests)
  target_include_directories(ui_login_flows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
endif()

if(TARNIX_BUILD_TESTS)
  # A login against the test backend configures the real service through the
  # shell (system mode's test bed in namespaces).
  tarnix_test(ui_login_setup_e2e_tests LABEL e2e OWN_MAIN
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flows/tests/login_setup_e2e_test.cpp
    LIBS tarnix_ui_flows tarnix_ui_api_test_support tarnix_shell tarnix_shell_test_main
      tarnix_shell_desktop_session tarnix_system_mode_fixture)
  target_include_directories(ui_login_setup_e2e_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/service ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
endif()
