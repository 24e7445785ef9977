# Unity builds: the sources of each target are compiled in batches of up to
# eight, each batch one translation unit. A coroutine-heavy unit spends most
# of its time instantiating and optimising the same Asio, GoogleTest and Qt
# templates that its neighbours instantiate again; in a batch they are
# instantiated, optimised and emitted once (five relay test sources: 60 s of
# CPU as one batch against 128 s one by one). -DTARNIX_UNITY=OFF compiles
# every source on its own (to catch a missing #include a neighbour hides).
#
# Sources in a batch share one scope: two helpers of the same name in
# anonymous namespaces collide, or worse, overload each other silently (a
# call may pick the neighbour's helper). Give file-local helpers names of
# their own; a source whose helper cannot be renamed yet is listed below and
# compiled on its own.

option(TARNIX_UNITY "Compile the sources of each target in batches (unity build)" ON)

set(TARNIX_UNITY_SOLO
  bench/tls_client/libssl_client.cpp
  core/runtime/src/start.cpp
  crypto/src/aes_block.cpp
  crypto/src/aes_cbc.cpp
  crypto/src/mlkem_hash.cpp
  platform/src/service_settings.cpp
  tls/src/handshake/tls13_server_hello.cpp
  tls/src/keys/quic_keys_header.cpp
  tls/src/provider/hybrid_group.cpp
  tls/src/provider/mlkem_group.cpp
  tls/src/provider/private_key_loader.cpp
  tls/src/provider/server_cert_verifier.cpp
  tls/src/provider/signing_key.cpp
  tls/tests/provider/kx_hybrid_test.cpp
  tls/tests/provider/kx_reality_test.cpp)

if(TARNIX_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # A type from an anonymous namespace used by a template of another source
  # of the batch is no warning in a build of one source per unit.
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endif()

# Called once at the end of the top-level CMakeLists.txt, when every target exists.
function(tarnix_unity_solo_sources)
  if(NOT TARNIX_UNITY)
    return()
  endif()
  list(TRANSFORM TARNIX_UNITY_SOLO PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE solo)
  _tarnix_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(s ${sources})
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      if(abs IN_LIST solo)
        set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
