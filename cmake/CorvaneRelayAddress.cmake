# The relay's base address that a build writes into Info.json is checked when the build is
# configured, by the application's own origin pinning (RavededEndpoint in Sources/CorvaneRaveded)
# compiled into a small program, so that the check cannot drift from what the application accepts
# at enrolment. Only the two sources that hold the rules and their error type are compiled; the
# linker drops the rest of the error type's file (-Wl,--gc-sections).
#
#   corvane_check_relay_address(address)
#
# stops the configuration with the refusal's reason when the application would refuse the address.
# The cache keeps only an address that was accepted: CMake saves the cache of a configuration that
# stopped, so a refused address given once would otherwise stay there and stop every later
# configuration that gives none; a refusal puts back the last accepted address (none at first).
# corvane_accept_relay_address(address) records an address taken without the check (the empty one).
set(CORVANE_RELAY_ADDRESS_CHECK_SOURCE "${CMAKE_CURRENT_LIST_DIR}/CorvaneRelayAddressCheck.cpp")
get_filename_component(CORVANE_RAVEDED_SOURCES "${CMAKE_CURRENT_LIST_DIR}/../Sources/CorvaneRaveded" ABSOLUTE)

function(corvane_check_relay_address address)
  set(work "${CMAKE_BINARY_DIR}/CMakeFiles/CorvaneRelayAddressCheck")
  file(MAKE_DIRECTORY "${work}/include")
  file(CREATE_LINK "${CORVANE_RAVEDED_SOURCES}" "${work}/include/CorvaneRaveded" SYMBOLIC)
  # The program is compiled once for its sources and the compiler, into CORVANE_RELAY_ADDRESS_CHECK_PROGRAMS
  # when it names a folder (the tests of the check share one), else into the build folder: a
  # configuration compiles it only when one of those changed.
  set(identity "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  file(GLOB headers "${CORVANE_RAVEDED_SOURCES}/*.hpp")
  list(SORT headers)
  foreach(source IN LISTS CORVANE_RELAY_ADDRESS_CHECK_SOURCE headers ITEMS "${CORVANE_RAVEDED_SOURCES}/CanonicalHTU.cpp"
                  "${CORVANE_RAVEDED_SOURCES}/ContractV1.cpp")
    file(SHA256 "${source}" digest)
    string(APPEND identity " ${digest}")
  endforeach()
  string(SHA256 identity "${identity}")
  string(SUBSTRING "${identity}" 0 20 identity)
  if(CORVANE_RELAY_ADDRESS_CHECK_PROGRAMS)
    set(programs "${CORVANE_RELAY_ADDRESS_CHECK_PROGRAMS}")
  else()
    set(programs "${work}/programs")
  endif()
  set(program "${programs}/relay-address-check-${identity}")
  file(MAKE_DIRECTORY "${programs}")
  # Configurations that share the folder compile it one at a time; the second finds it.
  file(LOCK "${programs}/lock" GUARD FUNCTION TIMEOUT 900)
  if(NOT EXISTS "${program}")
    try_compile(compile_status
      SOURCES "${CORVANE_RELAY_ADDRESS_CHECK_SOURCE}"
              "${CORVANE_RAVEDED_SOURCES}/CanonicalHTU.cpp"
              "${CORVANE_RAVEDED_SOURCES}/ContractV1.cpp"
      NO_CACHE
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${work}/include"
      COMPILE_DEFINITIONS -ffunction-sections -fdata-sections
      LINK_OPTIONS -Wl,--gc-sections
      CXX_STANDARD 20
      CXX_STANDARD_REQUIRED ON
      OUTPUT_VARIABLE compile_output
      COPY_FILE "${program}.part")
    if(NOT compile_status)
      message(FATAL_ERROR "The relay address check did not build:\n${compile_output}")
    endif()
    file(RENAME "${program}.part" "${program}")
  endif()
  execute_process(COMMAND "${program}" "${address}" RESULT_VARIABLE run_status
                  OUTPUT_VARIABLE run_output ERROR_VARIABLE run_output)
  string(STRIP "${run_output}" run_output)
  if(NOT run_status EQUAL 0)
    set(CORVANE_RELAY_BASE_ADDRESS "${CORVANE_RELAY_BASE_ADDRESS_ACCEPTED}" CACHE STRING
        "The relay's public API base address written into Info.json" FORCE)
    message(FATAL_ERROR "CORVANE_RELAY_BASE_ADDRESS \"${address}\" is not a relay base address "
      "(${run_output}). It must be https://<host>[:<port>]/api/v1, for example https://relay.example/api/v1.")
  endif()
  corvane_accept_relay_address("${address}")
  message(STATUS "Relay base address: ${run_output}")
endfunction()

function(corvane_accept_relay_address address)
  set(CORVANE_RELAY_BASE_ADDRESS_ACCEPTED "${address}" CACHE INTERNAL "The last relay base address accepted")
endfunction()

# Tests of the check as the build meets it: configuring with an address either stops with the
# application's refusal or goes on with the pinned origin (the rules themselves are the relay
# client's, tested with it). They configure a project of their own without the build's sanitizers,
# so one build of the plain and the AddressSanitizer one (which the test command builds in its place)
# is enough: the ThreadSanitizer build, which runs only the concurrency tests, leaves them out.
function(corvane_add_relay_address_check_tests)
  if(NOT CORVANE_SANITIZE MATCHES "^(|address)$")
    return()
  endif()
  set(cases
    "RefusesAPlainHTTPAddress|http://relay.example/api/v1|origin scheme must be https"
    "PinsAnAcceptedAddress|HTTPS://Relay.Example:443/api/v1/|Relay base address: https://relay.example/api/v1[\r\n].*Configuring done")
  foreach(item IN LISTS cases)
    string(REPLACE "|" ";" fields "${item}")
    list(GET fields 0 name)
    list(GET fields 1 address)
    list(GET fields 2 expected)
    add_test(NAME RelayAddressConfigureCheck.${name}
      COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_SOURCE_DIR}/cmake/relay-address-check"
              -B "${CMAKE_BINARY_DIR}/relay-address-check/${name}" -G "${CMAKE_GENERATOR}"
              "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}" "-DCORVANE_RELAY_BASE_ADDRESS=${address}"
              "-DCORVANE_RELAY_ADDRESS_CHECK_PROGRAMS=${CMAKE_BINARY_DIR}/relay-address-check/programs")
    # The pass expression decides alone: a refusal is a failing configuration that names the rule.
    set_tests_properties(RelayAddressConfigureCheck.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "${expected}" LABELS RelayAddressConfigureCheck TIMEOUT 300)
  endforeach()
  # A refused address is not remembered: the folder goes on with the address accepted before it, and
  # a fresh folder with none.
  add_test(NAME RelayAddressConfigureCheck.ForgetsARefusedAddress
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${CMAKE_SOURCE_DIR}/cmake/relay-address-check"
            "-DBINARY=${CMAKE_BINARY_DIR}/relay-address-check/ForgetsARefusedAddress" "-DGENERATOR=${CMAKE_GENERATOR}"
            "-DCOMPILER=${CMAKE_CXX_COMPILER}"
            "-DPROGRAMS=${CMAKE_BINARY_DIR}/relay-address-check/programs"
            -P "${CMAKE_SOURCE_DIR}/cmake/relay-address-check/RefusedAddressIsForgotten.cmake")
  set_tests_properties(RelayAddressConfigureCheck.ForgetsARefusedAddress PROPERTIES
    PASS_REGULAR_EXPRESSION "refused=1 kept=\\[https://relay.example/api/v1\\] later=0 fresh=\\[\\]"
    LABELS RelayAddressConfigureCheck TIMEOUT 600)
endfunction()
