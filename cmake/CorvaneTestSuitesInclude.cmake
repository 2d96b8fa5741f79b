# Read by ctest for a folder of unit tests whose suites are each one test (CorvaneTestSuites.cmake):
# includes the list written when the executable was linked. Where that list is missing or older than
# the executable, it is written again first: a build stopped between the link and the listing step
# leaves an executable the build thinks up to date, and no list. Before the executable is built, or
# when its listing fails, one test that cannot run says so by its name.
#   set by the including file: TEST_NAME TEST_EXECUTABLE CTEST_FILE TEST_WORKING_DIRECTORY TEST_LABELS
#   TEST_TIMEOUT CORVANE_CMAKE (the cmake that lists)
if(EXISTS "${TEST_EXECUTABLE}" AND (NOT EXISTS "${CTEST_FILE}" OR "${TEST_EXECUTABLE}" IS_NEWER_THAN "${CTEST_FILE}"))
  execute_process(COMMAND "${CORVANE_CMAKE}" -D "TEST_EXECUTABLE=${TEST_EXECUTABLE}" -D "CTEST_FILE=${CTEST_FILE}"
      -D "TEST_WORKING_DIRECTORY=${TEST_WORKING_DIRECTORY}" -D "TEST_LABELS=${TEST_LABELS}"
      -D "TEST_TIMEOUT=${TEST_TIMEOUT}" -P "${CMAKE_CURRENT_LIST_DIR}/CorvaneTestSuites.cmake"
    OUTPUT_QUIET ERROR_QUIET)
endif()
if(EXISTS "${CTEST_FILE}")
  include("${CTEST_FILE}")
elseif(EXISTS "${TEST_EXECUTABLE}")
  add_test("${TEST_NAME}_NOT_LISTED" "${TEST_NAME}_NOT_LISTED")
else()
  add_test("${TEST_NAME}_NOT_BUILT" "${TEST_NAME}_NOT_BUILT")
endif()
