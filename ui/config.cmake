# The core configuration the UI sends with "setup", and the rule and GeoIP
# files it puts in the acl folder (with the default ones among its assets,
# compiled in as Qt resources under ":/assets/files").
qt_add_resources(TARNIX_UI_ACL_ASSET_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assets/files.qrc)

add_library(tarnix_ui_config STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/state/src/core_config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/state/src/rule_files.cpp
  ${TARNIX_UI_ACL_ASSET_SOURCES})
target_include_directories(tarnix_ui_config PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/state/include)
target_link_libraries(tarnix_ui_config
  PUBLIC tarnix_ui_base Qt6::Network QCoro6::Network
  # the core's own rule and GeoIP readers check downloaded files
  PRIVATE tarnix_core_acl tarnix_build_settings)

# The settings holder of tarnix_ui_base keeps the Config record; the record
# needs no code of this library, only its header.
target_include_directories(tarnix_ui_base PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/state/include)

tarnix_test(ui_core_config_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/state/tests/core_config_test.cpp
  LIBS tarnix_ui_config tarnix_core_config tarnix_core_dns tarnix_build_settings)

tarnix_test(ui_rule_files_tests LABEL ui OWN_MAIN
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/state/tests/rule_files_test.cpp
  LIBS tarnix_ui_config tarnix_core_acl tarnix_ui_api_test_support tarnix_qt_test_main
    tarnix_test_files)
if(TARNIX_BUILD_TESTS)
  target_compile_definitions(ui_rule_files_tests PRIVATE
    TARNIX_UI_ASSET_FILES="${CMAKE_CURRENT_SOURCE_DIR}/assets/files")
endif()
