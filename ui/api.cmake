# The UI's backend client: the HTTPS client with the payload hooks, host
# failover and the endpoint functions.
add_library(tarnix_ui_api STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/api_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/backend_roots.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/client_identity.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/endpoints.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/api/src/host_failover.cpp)
target_include_directories(tarnix_ui_api PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/api/include)
target_link_libraries(tarnix_ui_api
  PUBLIC tarnix_ui_records tarnix_ui_core Qt6::Network QCoro6::Core QCoro6::Network
  PRIVATE tarnix_ui_i18n tarnix_build_settings)

if(TARNIX_BUILD_TESTS)
  # The test backend (tests/peers/backend_api.py) over TLS on loopback, with a
  # test CA that only these tests trust.
  add_library(tarnix_ui_api_test_support STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/backend_peer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/reply_watch.cpp)
  target_include_directories(tarnix_ui_api_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/api/tests)
  target_compile_definitions(tarnix_ui_api_test_support PRIVATE
    TARNIX_BACKEND_PEER="${PROJECT_SOURCE_DIR}/tests/peers/backend_api.py")
  target_link_libraries(tarnix_ui_api_test_support
    PUBLIC tarnix_ui_api tarnix_test_files nlohmann_json::nlohmann_json Qt6::Network
      GTest::gtest)
endif()

tarnix_test(ui_api_tests LABEL interop
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/api_test_main.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/api_client_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/endpoints_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/api/tests/host_failover_test.cpp
  LIBS tarnix_ui_api_test_support tarnix_ui_api tarnix_build_settings)
