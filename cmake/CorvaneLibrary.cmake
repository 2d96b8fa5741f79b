# One library per folder of Sources/. A library sees only its own headers and the headers of the
# libraries it links: each gets a private include root holding a link named after the library, so
# `#include "CorvaneRaveded/StrictJSON.hpp"` resolves only where CorvaneRaveded is a dependency.
function(corvane_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.hpp")
  if(sources)
    add_library(${name} STATIC ${sources} ${headers})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE ${headers})
    set(scope INTERFACE)
  endif()
  set(include_root "${CMAKE_BINARY_DIR}/include/${name}")
  file(MAKE_DIRECTORY "${include_root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${include_root}/${name}" SYMBOLIC)
  target_include_directories(${name} ${scope} "${include_root}")
  target_link_libraries(${name} ${scope} ${ARG_DEPENDS} ${ARG_LINK})
endfunction()

# One GoogleTest executable per test folder; every *.cpp in it is a test source. Shared test
# helpers live in Tests/TestSupport and are linked by the folders that need them.
function(corvane_add_test_folder name)
  cmake_parse_arguments(ARG "" "" "LINK;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # A build that runs only some tests (the ThreadSanitizer build runs the concurrency tests) compiles
  # only the test sources that mention them, plus the sources of the folder that hold no test.
  if(NOT CORVANE_TESTS_MATCHING STREQUAL "")
    set(kept)
    foreach(source IN LISTS sources)
      file(READ "${source}" text)
      string(FIND "${text}" "${CORVANE_TESTS_MATCHING}" mentions)
      string(REGEX MATCH "(^|\n)(TYPED_)?TEST(_F|_P)?\\(" holds_test "${text}")
      if(NOT mentions EQUAL -1 OR NOT holds_test)
        list(APPEND kept "${source}")
      endif()
    endforeach()
    set(sources ${kept})
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock GTest::gtest_main)
  # Test sources compile in batches (one unity source per CORVANE_TEST_UNITY_BATCH files): a test
  # file spends most of its compile on what every file of the folder instantiates again (GoogleTest's
  # matchers and printers, the standard containers), which a batch does once. A source that cannot
  # share a batch (a name its anonymous namespace shares with another file's) sets
  # SKIP_UNITY_BUILD_INCLUSION in the folder's CMakeLists.txt.
  # The tests' own code is compiled without optimisation in the plain build: it is most of the
  # build's compile time, -O2 costs it about two thirds more, and nothing in it runs long. The
  # libraries under test keep the build's optimisation; the sanitizer builds keep their own level.
  if(CORVANE_SANITIZE STREQUAL "" AND NOT CORVANE_FUZZ)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(CORVANE_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANE_TEST_UNITY_BATCH}
      UNITY_BUILD_MODE BATCH)
  endif()
  # GoogleTest's headers dominate the compile time of every test file: parse them once per folder.
  # The build's paths come with it, so that every test source sees them.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <map>
    <optional> <filesystem> <functional> <CorvaneBuildPaths.hpp>)
  corvane_build_paths(${name}
    CORVANE_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/Data"
    CORVANE_PROBE_PATH "$<TARGET_FILE:corvane-probe>")
  add_dependencies(${name} corvane-probe)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name};${ARG_LABELS}" TIMEOUT 300)
endfunction()

# A helper program of a test folder, built from one source in the folder's Helpers/ (outside the
# test glob): the folder's tests are built after it and find it at the build path NAME.
#
#   corvane_add_test_helper(tests helper SOURCE source PATH NAME LINK libraries...)
function(corvane_add_test_helper tests helper)
  cmake_parse_arguments(ARG "" "SOURCE;PATH" "LINK" ${ARGN})
  add_executable(${helper} ${ARG_SOURCE})
  target_link_libraries(${helper} PRIVATE ${ARG_LINK})
  if(TARGET ${tests})
    add_dependencies(${tests} ${helper})
    corvane_build_paths(${tests} ${ARG_PATH} "$<TARGET_FILE:${helper}>")
  endif()
endfunction()
