# Precompiled headers for the g++ builds: Asio with its coroutine support,
# fmt, GoogleTest and the standard library headers most units include are
# parsed once per build instead of once per translation unit (about 2.5 s of
# every unit's compile under the sanitizers). GCC refuses a header compiled
# with -fPIC in a -fPIE unit, so libraries and programs each reuse one of two
# hosts. Only targets that pass Asio on to their units take part: the hosts
# carry its definitions, which every user must share. The clang fuzz build
# goes without: CMake hands clang its header by absolute path behind -Xclang,
# which ccache cannot match across clone folders, so a second clone would
# rebuild all of it. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them
# (to catch a missing #include that the headers would hide).

set(TARNIX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <utility> <variant> <vector>
  <fmt/format.h>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/deferred.hpp> <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/address.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>)

# Whether `target` links `lib`: directly, or through what its libraries pass
# on to their users (their private libraries are not compiled into it).
function(_tarnix_links target lib out)
  get_target_property(todo ${target} LINK_LIBRARIES)
  if(NOT todo)
    set(todo "")
  endif()
  set(seen "")
  set(found FALSE)
  while(todo)
    list(POP_FRONT todo t)
    if(t MATCHES "^\\$<LINK_ONLY:" OR t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL lib)
      set(found TRUE)
      break()
    endif()
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    if(ilibs)
      list(APPEND todo ${ilibs})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_tarnix_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tarnix_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists.txt, when every target exists.
function(tarnix_precompile_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  set(anchor ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  add_library(tarnix_pch_lib OBJECT ${anchor})
  add_library(tarnix_pch_exe OBJECT ${anchor})
  # Programs are compiled with -fPIE; an object library would get -fPIC.
  set_target_properties(tarnix_pch_exe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(tarnix_pch_exe PRIVATE -fPIE)
  foreach(host tarnix_pch_lib tarnix_pch_exe)
    target_link_libraries(${host} PRIVATE tarnix_asio fmt::fmt)
    target_precompile_headers(${host} PRIVATE ${TARNIX_PCH_HEADERS})
  endforeach()
  if(TARNIX_BUILD_TESTS)
    target_link_libraries(tarnix_pch_exe PRIVATE GTest::gtest)
    target_precompile_headers(tarnix_pch_exe PRIVATE <gtest/gtest.h>)
  endif()

  _tarnix_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(t MATCHES "^tarnix_(asio|pch_lib|pch_exe)$" OR type STREQUAL "INTERFACE_LIBRARY"
       OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      continue()  # C sources would look for a C header the hosts do not make
    endif()
    _tarnix_links(${t} tarnix_asio uses_asio)
    if(NOT uses_asio)
      continue()
    endif()
    # Qt compiles its users with -fPIC, programs too, which neither host matches.
    _tarnix_links(${t} Qt6::Core uses_qt)
    if(uses_qt)
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      # The programs' header carries GoogleTest and its definitions.
      _tarnix_links(${t} GTest::gtest uses_gtest)
      if(uses_gtest OR NOT TARNIX_BUILD_TESTS)
        target_precompile_headers(${t} REUSE_FROM tarnix_pch_exe)
      endif()
    else()
      target_precompile_headers(${t} REUSE_FROM tarnix_pch_lib)
    endif()
  endforeach()
endfunction()
