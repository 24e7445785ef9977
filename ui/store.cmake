# The store and what a purchase leaves: the store page, the checkout and
# renewal flows with their dialogs, the order watcher that follows the
# payments of the whole run with the page's side of it, the purchase records
# and the coupons, and the user's dedicated lines with their remark and
# renewal.
set(_store_dir ${CMAKE_CURRENT_SOURCE_DIR}/store)
add_library(tarnix_ui_store STATIC
  ${_store_dir}/src/card_list.cpp
  ${_store_dir}/src/checkout.cpp
  ${_store_dir}/src/coupons_page.cpp
  ${_store_dir}/src/market_page.cpp
  ${_store_dir}/src/order_watch_listener.cpp
  ${_store_dir}/src/order_watcher.cpp
  ${_store_dir}/src/purchase_records_page.cpp
  ${_store_dir}/src/special_lines_page.cpp
  ${_store_dir}/src/store_formats.cpp
  # moc needs the headers of the QObject classes listed
  ${_store_dir}/include/ui/store/coupons_page.hpp
  ${_store_dir}/include/ui/store/market_page.hpp
  ${_store_dir}/include/ui/store/order_watch_listener.hpp
  ${_store_dir}/include/ui/store/order_watcher.hpp
  ${_store_dir}/include/ui/store/purchase_records_page.hpp
  ${_store_dir}/include/ui/store/special_lines_page.hpp)
set_target_properties(tarnix_ui_store PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_store PUBLIC ${_store_dir}/include)
target_link_libraries(tarnix_ui_store
  PUBLIC tarnix_ui_base tarnix_ui_status tarnix_ui_pages_nav tarnix_ui_account
  PRIVATE fmt::fmt)

tarnix_test(ui_store_tests LABEL ui OWN_MAIN
  SOURCES ${_store_dir}/tests/order_watcher_test.cpp ${_store_dir}/tests/store_formats_test.cpp
  LIBS tarnix_ui_store tarnix_ui_api_test_support tarnix_qt_test_main tarnix_test_files)

# The store page and the purchase flows against the test backend.
tarnix_test(ui_store_backend_tests LABEL interop OWN_MAIN
  SOURCES ${_store_dir}/tests/store_backend_test.cpp ${_store_dir}/tests/records_coupons_test.cpp
    ${_store_dir}/tests/special_lines_test.cpp
  LIBS tarnix_ui_store tarnix_ui_api_test_support tarnix_qt_test_main tarnix_test_files)

foreach(_test ui_store_tests ui_store_backend_tests)
  if(TARGET ${_test})
    target_include_directories(${_test} PRIVATE ${_store_dir}/tests
      ${CMAKE_CURRENT_SOURCE_DIR}/app/tests ${CMAKE_CURRENT_SOURCE_DIR}/connection/tests)
  endif()
endforeach()

# The store's screens in the application's window, for looking at.
tarnix_test(ui_store_screens_tests LABEL interop OWN_MAIN
  SOURCES ${_store_dir}/tests/store_screens_test.cpp
  LIBS tarnix_ui_app tarnix_ui_api_test_support tarnix_qt_test_main tarnix_test_files)
if(TARGET ui_store_screens_tests)
  target_include_directories(ui_store_screens_tests PRIVATE ${_store_dir}/tests
    ${CMAKE_CURRENT_SOURCE_DIR}/app/tests ${CMAKE_CURRENT_SOURCE_DIR}/connection/tests)
endif()
