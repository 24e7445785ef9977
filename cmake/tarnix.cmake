# Shared build helpers.

# Asio is compiled once (tarnix_asio) instead of in every translation unit.
# Asio's own reuse of freed coroutine frames and handler blocks is off: it
# hands a cached block to any smaller request, so a connection's long-lived
# small frames sat in blocks of up to a kilobyte (1.7 KiB more per idle
# connection); the allocator's per-thread cache reuses blocks by exact size
# class at no measurable cost in CPU.
add_library(tarnix_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp)
target_compile_definitions(tarnix_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_NO_TS_EXECUTORS
  BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
target_link_libraries(tarnix_asio PUBLIC Boost::headers Threads::Threads)

# tarnix_test(NAME LABEL <label> [OWN_MAIN] SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest program and registers its tests with CTest under a label.
# OWN_MAIN: one of the LIBS brings the main (such as the Qt tests' main).
function(tarnix_test name)
  if(NOT TARNIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_MAIN" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
endfunction()

# Build values of our own choosing, in one generated header (tarnix/build_settings.hpp).
set(TARNIX_PAYLOAD_KEY "4801ae4fc337991284c8096d5d732694fb2d0a1dbae7056f90479478cff0ca0b"
  CACHE STRING "Payload cipher key: 32 bytes as 64 hex digits")
set(TARNIX_DEFAULT_DIRECT_DNS "223.5.5.5" CACHE STRING "Default direct resolver of the local DNS")
set(TARNIX_DEFAULT_PROXY_DNS "8.8.8.8" CACHE STRING "Default proxied resolver of the local DNS")
set(TARNIX_FALLBACK_DNS "223.5.5.5" CACHE STRING "Resolver used when no configured DNS server is usable")
set(TARNIX_PROBE_HOST "connectivitycheck.gstatic.com" CACHE STRING
  "HTTP host of the latency probe; it must answer GET /generate_204 with 204 on port 80")
set(TARNIX_PRESET_DNS "223.5.5.5" CACHE STRING "Address of the \"alidns\" and \"ali_tls\" DNS presets")
set(TARNIX_PRESET_DNS_TLS_NAME "dns.alidns.com" CACHE STRING "TLS server name of the \"ali_tls\" DNS preset")
set(TARNIX_DEFAULT_PSK "tarnixmx" CACHE STRING "Default pre-shared key of tarmux and XHTTP relays")
set(TARNIX_TARWAN_DIGEST_CONSTANT "a51e" CACHE STRING
  "The tarwan protocol's 2-byte digest constant (4 hex digits); it must equal the gateways'")
set(TARNIX_SETTINGS_DIR "/etc/tarnix" CACHE STRING "Root-only settings directory of the service")
set(TARNIX_IDENTITY_SCRAMBLE_BYTE "0x5a" CACHE STRING "XOR byte of the stored identity texts")
# The UI's backend. The defaults point nowhere real (.invalid names, a
# documentation address); a deployment sets its own, tests loopback ones.
set(TARNIX_UI_RESOLVER1 "https://resolver1.invalid" CACHE STRING "First API-host resolver (https base URL)")
set(TARNIX_UI_RESOLVER2 "https://resolver2.invalid" CACHE STRING "Second API-host resolver (https base URL)")
set(TARNIX_UI_API_HOST "https://192.0.2.10" CACHE STRING "Default API server (https base URL)")
set(TARNIX_UI_OFFICIAL_SITE "https://www.tarnix.invalid" CACHE STRING "Official web site")
set(TARNIX_UI_SUPPORT_EMAIL "support@tarnix.invalid" CACHE STRING "Support e-mail of the default site settings")
set(TARNIX_UI_SUPPORT_CHAT "@tarnix_support" CACHE STRING "Support chat handle of the default site settings")
# The client identity the UI presents to the backend: PEM texts in their
# scrambled stored form (each character XOR TARNIX_IDENTITY_SCRAMBLE_BYTE, then
# base64). Empty: none is presented.
set(TARNIX_UI_CLIENT_CERT "" CACHE STRING "Scrambled client certificate chain of the UI's API client")
set(TARNIX_UI_CLIENT_KEY "" CACHE STRING "Scrambled private key of the UI's API client")

if(NOT TARNIX_PAYLOAD_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TARNIX_PAYLOAD_KEY must be 64 hex digits")
endif()
string(LENGTH "${TARNIX_PAYLOAD_KEY}" _key_len)
if(NOT _key_len EQUAL 64)
  message(FATAL_ERROR "TARNIX_PAYLOAD_KEY must be 64 hex digits")
endif()
if(NOT TARNIX_TARWAN_DIGEST_CONSTANT MATCHES "^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$")
  message(FATAL_ERROR "TARNIX_TARWAN_DIGEST_CONSTANT must be 4 hex digits")
endif()
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," TARNIX_TARWAN_DIGEST_BYTES
  "${TARNIX_TARWAN_DIGEST_CONSTANT}")
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," TARNIX_PAYLOAD_KEY_BYTES "${TARNIX_PAYLOAD_KEY}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
  ${CMAKE_BINARY_DIR}/generated/tarnix/build_settings.hpp @ONLY)
add_library(tarnix_build_settings INTERFACE)
target_include_directories(tarnix_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
