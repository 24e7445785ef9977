# The connection status model: the connection state, traffic counters and run
# time followed from the service's event lines, with the clock its timers run
# on (a manual one in tests).
add_library(tarnix_ui_status STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/state/src/connection_status.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/state/src/core_events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/state/src/ui_clock.cpp
  # moc needs the headers of the QObject classes listed
  ${CMAKE_CURRENT_SOURCE_DIR}/state/include/ui/state/connection_status.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/state/include/ui/state/ui_clock.hpp)
set_target_properties(tarnix_ui_status PROPERTIES AUTOMOC ON)
target_include_directories(tarnix_ui_status PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/state/include)
target_link_libraries(tarnix_ui_status PUBLIC tarnix_ui_base)

tarnix_test(ui_status_tests LABEL ui OWN_MAIN
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/state/tests/connection_status_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/state/tests/core_events_test.cpp
  LIBS tarnix_ui_status tarnix_qt_test_main)
