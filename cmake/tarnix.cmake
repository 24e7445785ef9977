# Shared build helpers.

# Asio is compiled once (tarnix_asio) instead of in every translation unit.
add_library(tarnix_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp)
target_compile_definitions(tarnix_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_NO_TS_EXECUTORS)
target_link_libraries(tarnix_asio PUBLIC Boost::headers Threads::Threads)

# tarnix_test(NAME LABEL <label> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest program and registers its tests with CTest under a label.
function(tarnix_test name)
  if(NOT TARNIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
endfunction()
