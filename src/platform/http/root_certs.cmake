# Compiles the build machine's CA bundle into the core library as the HTTP
# client's public root certificates.
set(CORLUMO_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of the public root certificates compiled into the program")
if(NOT EXISTS "${CORLUMO_CA_BUNDLE}")
  message(FATAL_ERROR "CA bundle ${CORLUMO_CA_BUNDLE} not found (package ca-certificates)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORLUMO_CA_BUNDLE}")
file(READ "${CORLUMO_CA_BUNDLE}" _corlumo_pem)
set(_corlumo_certs_cpp "${CMAKE_BINARY_DIR}/generated/root_certs.cpp")
file(WRITE "${_corlumo_certs_cpp}.tmp"
  "// Generated from ${CORLUMO_CA_BUNDLE}; do not edit.\n"
  "#include \"platform/http/root_certs.hpp\"\n"
  "namespace corlumo::http {\n"
  "static const char kRoots[] = R\"corlumo_pem(${_corlumo_pem})corlumo_pem\";\n"
  "std::string_view builtin_root_certificates() { return {kRoots, sizeof kRoots - 1}; }\n"
  "}\n")
configure_file("${_corlumo_certs_cpp}.tmp" "${_corlumo_certs_cpp}" COPYONLY)
unset(_corlumo_pem)
set_source_files_properties("${_corlumo_certs_cpp}" PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")

# What every request trusts, in two builds: the program's (the built-in roots
# alone) and the tests' (CORLUMO_TEST_SEAMS: certificates a test trusts as
# well). A program gets the tests' build only when its target has the
# property CORLUMO_TEST_SEAMS, which the test targets alone have, so the
# shipped executable holds no way to trust another authority.
# The roots are compiled once, for both.
add_library(corlumo_root_certs OBJECT "${_corlumo_certs_cpp}")
target_include_directories(corlumo_root_certs PRIVATE ${CMAKE_SOURCE_DIR}/src)
foreach(_corlumo_trust corlumo_trust corlumo_trust_for_tests)
  add_library(${_corlumo_trust} STATIC $<TARGET_OBJECTS:corlumo_root_certs> ${CMAKE_SOURCE_DIR}/src/platform/http/trusted.cpp)
  target_include_directories(${_corlumo_trust} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endforeach()
target_compile_definitions(corlumo_trust_for_tests PRIVATE CORLUMO_TEST_SEAMS)
target_link_libraries(corlumo_core PUBLIC
  "$<IF:$<BOOL:$<TARGET_PROPERTY:CORLUMO_TEST_SEAMS>>,corlumo_trust_for_tests,corlumo_trust>")
