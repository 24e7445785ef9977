# The store and what a purchase leaves: the order watcher that follows the
# payments of the whole run and the page's side of it.
set(_store_dir ${CMAKE_CURRENT_SOURCE_DIR}/store)
add_library(tarnix_ui_store STATIC
  ${_store_dir}/src/order_watch_listener.cpp
  ${_store_dir}/src/order_watcher.cpp
  # moc needs the headers of the QObject classes listed
  ${_store_dir}/include/ui/store/order_watch_listener.hpp
  ${_store_dir}/include/ui/store/order_watcher.hpp)
set_target_properties(tarnix_ui_store PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_store PUBLIC ${_store_dir}/include)
target_link_libraries(tarnix_ui_store
  PUBLIC tarnix_ui_base tarnix_ui_status tarnix_ui_pages_nav tarnix_ui_account
  PRIVATE fmt::fmt)

tarnix_test(ui_store_tests LABEL ui OWN_MAIN
  SOURCES ${_store_dir}/tests/order_watcher_test.cpp
  LIBS tarnix_ui_store tarnix_ui_api_test_support tarnix_qt_test_main tarnix_test_files)

foreach(_test ui_store_tests)
  if(TARGET ${_test})
    target_include_directories(${_test} PRIVATE ${_store_dir}/tests
      ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
  endif()
endforeach()
