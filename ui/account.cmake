# The account and service screens: the account centre (the phone home's
# second tab), the pages that bind or change the e-mail, the nickname and the
# password, the account's cancellation, the announcements and the common
# questions, the support tickets (list, new ticket, a ticket's
# conversation), the invitation and agent pages, and the about and document
# pages.
set(_account_dir ${CMAKE_CURRENT_SOURCE_DIR}/account)
add_library(tarnix_ui_account STATIC
  ${_account_dir}/src/about_page.cpp
  ${_account_dir}/src/account_edit_page.cpp
  ${_account_dir}/src/account_session.cpp
  ${_account_dir}/src/announcements_page.cpp
  ${_account_dir}/src/cancel_account.cpp
  ${_account_dir}/src/card_column.cpp
  ${_account_dir}/src/clamped_label.cpp
  ${_account_dir}/src/common_issues_page.cpp
  ${_account_dir}/src/counted_text_edit.cpp
  ${_account_dir}/src/invite_page.cpp
  ${_account_dir}/src/me_page.cpp
  ${_account_dir}/src/ticket_create_page.cpp
  ${_account_dir}/src/ticket_detail_page.cpp
  ${_account_dir}/src/ticket_format.cpp
  ${_account_dir}/src/ticket_list_page.cpp
  # moc needs the headers of the QObject classes listed
  ${_account_dir}/include/ui/account/about_page.hpp
  ${_account_dir}/include/ui/account/account_edit_page.hpp
  ${_account_dir}/include/ui/account/announcements_page.hpp
  ${_account_dir}/include/ui/account/clamped_label.hpp
  ${_account_dir}/include/ui/account/common_issues_page.hpp
  ${_account_dir}/include/ui/account/counted_text_edit.hpp
  ${_account_dir}/include/ui/account/invite_page.hpp
  ${_account_dir}/include/ui/account/me_page.hpp
  ${_account_dir}/include/ui/account/ticket_create_page.hpp
  ${_account_dir}/include/ui/account/ticket_detail_page.hpp
  ${_account_dir}/include/ui/account/ticket_list_page.hpp)
set_target_properties(tarnix_ui_account PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_account PUBLIC ${_account_dir}/include)
target_link_libraries(tarnix_ui_account
  PUBLIC tarnix_ui_base tarnix_ui_pages_nav tarnix_ui_flows tarnix_ui_connection
  PRIVATE tarnix_base fmt::fmt)

tarnix_test(ui_account_tests LABEL ui OWN_MAIN
  SOURCES ${_account_dir}/tests/me_page_test.cpp ${_account_dir}/tests/common_issues_test.cpp
    ${_account_dir}/tests/ticket_pages_test.cpp ${_account_dir}/tests/info_pages_test.cpp
  LIBS tarnix_ui_account tarnix_qt_test_main tarnix_test_files)

# The account pages and the cancellation against the test backend.
tarnix_test(ui_account_backend_tests LABEL interop OWN_MAIN
  SOURCES ${_account_dir}/tests/account_backend_test.cpp ${_account_dir}/tests/agent_page_test.cpp
  LIBS tarnix_ui_account tarnix_ui_api_test_support tarnix_qt_test_main tarnix_test_files)
# The support tickets against the test backend, with their screens.
tarnix_test(ui_ticket_backend_tests LABEL interop OWN_MAIN
  SOURCES ${_account_dir}/tests/ticket_backend_test.cpp
  LIBS tarnix_ui_account tarnix_ui_api_test_support tarnix_qt_test_main tarnix_test_files)
foreach(_test ui_account_backend_tests ui_ticket_backend_tests)
  if(TARGET ${_test})
    target_include_directories(${_test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/connection/tests)
  endif()
endforeach()

foreach(_test ui_account_tests ui_account_backend_tests ui_ticket_backend_tests)
  if(TARGET ${_test})
    target_include_directories(${_test} PRIVATE ${_account_dir}/tests
      ${CMAKE_CURRENT_SOURCE_DIR}/app/tests)
  endif()
endforeach()
