# The desktop's system proxy switch (GNOME's proxy settings through gsettings).
add_library(tarnix_shell_system_proxy STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/system_proxy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/fixed_command.cpp)
target_include_directories(tarnix_shell_system_proxy
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/base/include)

if(TARNIX_BUILD_TESTS)
  # A private session bus and dconf database for the shell's tests.
  add_library(tarnix_shell_desktop_session STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop_session.cpp)
  target_include_directories(tarnix_shell_desktop_session PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(tarnix_shell_desktop_session PUBLIC tarnix_test_files)
endif()

tarnix_test(shell_system_proxy_tests LABEL interop
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/system_proxy_test.cpp
  LIBS tarnix_shell_system_proxy tarnix_shell_desktop_session)
if(TARNIX_BUILD_TESTS)
  # The tests also run the command helper on its own.
  target_include_directories(shell_system_proxy_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
