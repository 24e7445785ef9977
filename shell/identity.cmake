# Device identity: the identifier and environment check of the device record,
# and the four functions the program exports for the UI application. No Qt.
add_library(tarnix_shell_identity STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/device_identity.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/smbios_table.cpp)
target_include_directories(tarnix_shell_identity PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tarnix_shell_identity PRIVATE OpenSSL::Crypto tarnix_base fmt::fmt)

tarnix_test(shell_identity_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/device_identity_test.cpp
  LIBS tarnix_shell_identity tarnix_test_files)
