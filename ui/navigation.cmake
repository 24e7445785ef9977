# Navigation and the desktop frame: the route table and navigator, the
# loading and toast overlay, the desktop frame with its side menu, the welcome
# page and the account-limit dialogs, with the images they draw.
qt_add_resources(TARNIX_UI_PAGES_ASSET_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/assets/pages.qrc)

set(_nav_dir ${CMAKE_CURRENT_SOURCE_DIR}/pages)
add_library(tarnix_ui_pages_nav STATIC
  ${_nav_dir}/src/navigation/app_routes.cpp
  ${_nav_dir}/src/navigation/home_redirect.cpp
  ${_nav_dir}/src/navigation/location.cpp
  ${_nav_dir}/src/navigation/navigator.cpp
  ${_nav_dir}/src/navigation/not_found_page.cpp
  ${_nav_dir}/src/navigation/overlay.cpp
  ${_nav_dir}/src/navigation/placeholder_page.cpp
  ${_nav_dir}/src/navigation/status_glyph.cpp
  ${_nav_dir}/src/frame/clear_layout.cpp
  ${_nav_dir}/src/frame/desktop_frame.cpp
  ${_nav_dir}/src/frame/elided_label.cpp
  ${_nav_dir}/src/frame/frame_top_bar.cpp
  ${_nav_dir}/src/frame/menu_icon.cpp
  ${_nav_dir}/src/frame/page_assets.cpp
  ${_nav_dir}/src/frame/side_menu_entries.cpp
  ${_nav_dir}/src/frame/side_nav_menu.cpp
  ${_nav_dir}/src/frame/user_status_block.cpp
  ${_nav_dir}/src/account/account_form_page.cpp
  ${_nav_dir}/src/account/form_validators.cpp
  ${_nav_dir}/src/welcome/account_limit_dialogs.cpp
  ${_nav_dir}/src/welcome/alert_dialog.cpp
  ${_nav_dir}/src/welcome/app_dialog.cpp
  ${_nav_dir}/src/welcome/new_host_dialogs.cpp
  ${_nav_dir}/src/welcome/welcome_page.cpp
  # moc needs the headers of the QObject classes listed
  ${_nav_dir}/include/ui/pages/account_form_page.hpp
  ${_nav_dir}/include/ui/pages/alert_dialog.hpp
  ${_nav_dir}/include/ui/pages/desktop_frame.hpp
  ${_nav_dir}/include/ui/pages/elided_label.hpp
  ${_nav_dir}/include/ui/pages/navigator.hpp
  ${_nav_dir}/include/ui/pages/not_found_page.hpp
  ${_nav_dir}/include/ui/pages/overlay.hpp
  ${_nav_dir}/include/ui/pages/placeholder_page.hpp
  ${_nav_dir}/include/ui/pages/side_nav_menu.hpp
  ${_nav_dir}/include/ui/pages/status_glyph.hpp
  ${_nav_dir}/include/ui/pages/user_status_block.hpp
  ${_nav_dir}/include/ui/pages/welcome_page.hpp
  ${TARNIX_UI_PAGES_ASSET_SOURCES})
set_target_properties(tarnix_ui_pages_nav PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_pages_nav PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/pages/include)
target_link_libraries(tarnix_ui_pages_nav PUBLIC tarnix_ui_base
  PRIVATE tarnix_crypto tarnix_build_settings fmt::fmt)

tarnix_test(ui_navigation_tests LABEL ui OWN_MAIN
  SOURCES
    ${_nav_dir}/tests/navigator_test.cpp
    ${_nav_dir}/tests/overlay_test.cpp
    ${_nav_dir}/tests/desktop_frame_test.cpp
    ${_nav_dir}/tests/welcome_page_test.cpp
    ${_nav_dir}/tests/form_validators_test.cpp
    ${_nav_dir}/tests/account_form_page_test.cpp
  LIBS tarnix_ui_pages_nav tarnix_qt_test_main tarnix_test_files)
if(TARGET ui_navigation_tests)
  target_include_directories(ui_navigation_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
endif()
