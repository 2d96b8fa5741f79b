# Configures the check's project three times in one folder: with an accepted address, with a refused
# one, and with none; and once in a fresh folder with a refused one. Prints the address each cache
# keeps afterwards, for the test's pass expression.
#   cmake -DSOURCE=<check project> -DBINARY=<folder> -DGENERATOR=<generator> -DCOMPILER=<c++>
#         -DPROGRAMS=<folder of the compiled check, shared with the other tests> -P <this file>
function(configure folder)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${folder}" -G "${GENERATOR}"
                          "-DCMAKE_CXX_COMPILER=${COMPILER}" "-DCORVANE_RELAY_ADDRESS_CHECK_PROGRAMS=${PROGRAMS}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  set(status "${status}" PARENT_SCOPE)
endfunction()

function(kept folder out)
  file(STRINGS "${folder}/CMakeCache.txt" line REGEX "^CORVANE_RELAY_BASE_ADDRESS:")
  string(REGEX REPLACE "^[^=]*=" "" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${BINARY}")
configure("${BINARY}/used" "-DCORVANE_RELAY_BASE_ADDRESS=https://relay.example/api/v1")
configure("${BINARY}/used" "-DCORVANE_RELAY_BASE_ADDRESS=http://relay.example/api/v1")
set(refused "${status}")
kept("${BINARY}/used" after_refusal)
configure("${BINARY}/used")
set(later "${status}")
configure("${BINARY}/fresh" "-DCORVANE_RELAY_BASE_ADDRESS=http://relay.example/api/v1")
kept("${BINARY}/fresh" fresh)
message("refused=${refused} kept=[${after_refusal}] later=${later} fresh=[${fresh}]")
