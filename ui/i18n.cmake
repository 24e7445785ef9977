# Texts in both languages, the country table, the application logger and the
# application's assets (compiled in as Qt resources under ":/assets").
qt_add_resources(TARNIX_UI_ASSET_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assets/assets.qrc)

add_library(tarnix_ui_i18n STATIC
  i18n/src/app_localizations.cpp
  i18n/src/app_logger.cpp
  i18n/src/asset_path.cpp
  i18n/src/country_table.cpp
  i18n/src/locale_language.cpp
  ${TARNIX_UI_ASSET_SOURCES})
target_include_directories(tarnix_ui_i18n PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/i18n/include)
target_link_libraries(tarnix_ui_i18n PUBLIC Qt6::Core PRIVATE fmt::fmt)

tarnix_test(ui_i18n_tests LABEL unit
  SOURCES
    i18n/tests/app_localizations_test.cpp
    i18n/tests/app_logger_test.cpp
    i18n/tests/country_assets_test.cpp
    i18n/tests/country_table_test.cpp
  LIBS tarnix_ui_i18n Qt6::Gui)
