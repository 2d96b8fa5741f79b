# Run after a test executable is linked (cmake -P): lists its GoogleTest cases and writes CTEST_FILE,
# which registers one ctest test per test suite, named by the filter it runs ("Suite.*"), instead of
# one per case. A process of its own per case costs far more than most cases do: the executable's
# start and end (loading it, AddressSanitizer's set-up and leak check) take a fifth of a second under
# the sanitizers, several times that on a machine busy with others of them, and most cases take a
# few milliseconds. The test command reads each case's result, skip and failure from the suite's
# output (scripts/ctest-stage.sh).
#   -D TEST_EXECUTABLE=... -D CTEST_FILE=... -D TEST_WORKING_DIRECTORY=... -D TEST_LABELS=a,b
#   -D TEST_TIMEOUT=seconds
cmake_minimum_required(VERSION 3.25)
foreach(variable TEST_EXECUTABLE CTEST_FILE TEST_WORKING_DIRECTORY TEST_TIMEOUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CorvaneTestSuites.cmake needs ${variable}")
  endif()
endforeach()

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${listed}):\n${listing}${listing_errors}")
endif()

# A suite's line starts in the first column and ends its name with "."; a typed suite's line goes on
# with "  # TypeParam = ...". The cases below it are indented. The text is matched whole, not split
# into a list: a parameter's printed value may hold a bracket, which would join list items.
string(REPLACE "\n" "\n\n" listing "\n${listing}\n")
string(REGEX MATCHALL "\n[^ \n#][^ \n]*\\.( |\n)" matches "${listing}")
set(suites)
foreach(match IN LISTS matches)
  string(REGEX REPLACE "^\n(.*)\\.[ \n]$" "\\1" suite "${match}")
  list(APPEND suites "${suite}")
endforeach()
list(REMOVE_DUPLICATES suites)

# The labels come separated by commas: a build step's command line would split a list.
string(REPLACE "," ";" labels "${TEST_LABELS}")
list(FILTER labels EXCLUDE REGEX "^$")
set(text "")
foreach(suite IN LISTS suites)
  set(name "${suite}.*")
  string(APPEND text
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIRECTORY}]==]"
    " TIMEOUT ${TEST_TIMEOUT} LABELS [==[${labels}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
