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
