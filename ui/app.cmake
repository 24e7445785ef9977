# The UI's start-up and root state: the built-in defaults, the globals and
# device record, the token store, the state holders and the bridge's client
# (tarnix_ui_base, which every page stands on), and the application's root
# view with the window options (tarnix_ui_app).
find_package(Qt6Keychain REQUIRED)

add_library(tarnix_ui_base STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/app/src/atomic_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/src/bridge_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/src/start_up.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/src/stores.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/src/token_store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/include/ui/app/stores.hpp)
set_target_properties(tarnix_ui_base PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_base PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/app/include)
target_link_libraries(tarnix_ui_base
  PUBLIC tarnix_ui_core tarnix_ui_records tarnix_ui_api tarnix_ui_i18n tarnix_channel
    Qt6::Widgets QCoro6::Core fmt::fmt
  PRIVATE qt6keychain tarnix_build_settings)

add_library(tarnix_ui_app STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/app/src/ui_app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/src/window_setup.cpp
  # moc needs the headers of the QObject classes listed
  ${CMAKE_CURRENT_SOURCE_DIR}/app/include/ui/app/ui_app.hpp)
set_target_properties(tarnix_ui_app PROPERTIES AUTOMOC ON)
target_link_libraries(tarnix_ui_app
  PUBLIC tarnix_ui_base tarnix_ui_status tarnix_ui_pages_nav tarnix_ui_settings tarnix_ui_flows
    tarnix_ui_connection tarnix_ui_account tarnix_ui_store)

tarnix_test(ui_app_tests LABEL ui OWN_MAIN
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/app/tests/start_up_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/tests/stores_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/tests/token_store_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/tests/ui_app_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/tests/screens_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/tests/connection_screens_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/tests/account_screens_test.cpp
  LIBS tarnix_ui_app tarnix_qt_test_main tarnix_test_files tarnix_build_settings)
