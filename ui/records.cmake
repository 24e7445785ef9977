# The backend's data records: readers from JSON, writers in the backend's key
# order, the line tags and connect requests, and the application's enumerations.
add_library(tarnix_ui_records STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/agent_report.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/announcements.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/date_time.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/empty_data.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/enums.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/json_keys.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/lines.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/market.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/orders.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/site_settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/tickets.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/records/user.cpp)
target_include_directories(tarnix_ui_records PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/api/include)
target_link_libraries(tarnix_ui_records PUBLIC tarnix_ui_core tarnix_build_settings)

tarnix_test(ui_records_tests LABEL unit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/records_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/records_writers_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/date_time_test.cpp
  LIBS tarnix_ui_records)
