# The settings: the preferences behind them and their loading at start
# (settings persistence), the settings page and the user's own rule editor.
add_library(tarnix_ui_settings STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/state/src/settings_persistence.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pages/src/settings/manual_rule_editor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pages/src/settings/manual_rule_editor_model.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pages/src/settings/manual_rule_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pages/src/settings/rule_input.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pages/src/settings/settings_page.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pages/src/settings/settings_page_model.cpp
  # moc needs the headers of the QObject classes listed
  ${CMAKE_CURRENT_SOURCE_DIR}/pages/include/ui/pages/rule_editor_page.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pages/include/ui/pages/settings_page.hpp)
set_target_properties(tarnix_ui_settings PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_settings PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/state/include ${CMAKE_CURRENT_SOURCE_DIR}/pages/include)
target_link_libraries(tarnix_ui_settings
  PUBLIC tarnix_ui_base tarnix_ui_config tarnix_ui_pages_nav
  # the core's own rule reader checks every rule line before it is written
  PRIVATE tarnix_core_acl)

tarnix_test(ui_settings_tests LABEL ui OWN_MAIN
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/pages/tests/rule_editor_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/pages/tests/settings_page_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/pages/tests/settings_persistence_test.cpp
  LIBS tarnix_ui_settings tarnix_qt_test_main tarnix_test_files)
if(TARGET ui_settings_tests)
  target_include_directories(ui_settings_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
endif()
