# Unity builds: the sources of each target are compiled in batches of up to
# eight, each batch one translation unit. A coroutine-heavy unit spends most
# of its time instantiating and optimising the same Asio, GoogleTest and Qt
# templates that its neighbours instantiate again; in a batch they are
# instantiated, optimised and emitted once (five relay test sources: 60 s of
# CPU as one batch against 128 s one by one). -DTARNIX_UNITY=OFF compiles
# every source on its own (to catch a missing #include a neighbour hides; the
# default for now).
#
# Sources in a batch share one scope: two helpers of the same name in
# anonymous namespaces collide. Such a source is listed below and compiled
# on its own until the helper is renamed.

# Off by default until every target has been built and tested in batches;
# -DTARNIX_UNITY=ON turns it on.
option(TARNIX_UNITY "Compile the sources of each target in batches (unity build)" OFF)

set(TARNIX_UNITY_SOLO
  base/tests/json_reader_test.cpp
  bench/tarmux/bench_server.cpp
  bench/tls_client/libssl_client.cpp
  core/app/tests/route_decision_test.cpp
  core/common/tests/auth_token_test.cpp
  core/config/src/relay_config.cpp
  core/config/tests/outbound_spec_test.cpp
  core/config/tests/relay_config_test.cpp
  core/dns/tests/dns_upstream_exchange_test.cpp
  core/error/src/config_error.cpp
  core/error/src/core_error.cpp
  core/error/src/inbound_error.cpp
  core/error/src/outbound_error.cpp
  core/error/src/socks_error.cpp
  core/error/src/udp_packet_error.cpp
  core/inbound/dns/tests/dns_server_test.cpp
  core/inbound/http/src/request_target.cpp
  core/inbound/http/src/upstream_h2.cpp
  core/inbound/http/tests/http2_request_fields_test.cpp
  core/inbound/socks/src/socks5_server.cpp
  core/inbound/socks/tests/socks_udp_relay_test.cpp
  core/inbound/tun/src/tun_adapter_create.cpp
  core/inbound/tun/src/tun_device.cpp
  core/inbound/tun/tests/device/interface_pinning_test.cpp
  core/inbound/tun/tests/paths/tun_udp_interop_test.cpp
  core/outbound/src/shadowsocks/udp_packet.cpp
  core/outbound/src/shadowtls/shadowtls_stream.cpp
  core/proxy/tests/relay_bidirectional_test.cpp
  core/relay/tarmux/tests/session_test.cpp
  core/runtime/src/start.cpp
  crypto/src/aes_block.cpp
  crypto/src/aes_cbc.cpp
  crypto/src/mlkem_hash.cpp
  crypto/tests/aes_block_test.cpp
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
