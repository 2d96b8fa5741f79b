# One library per folder of Sources/. A library sees only its own headers and the headers of the
# libraries it links: each gets a private include root holding a link named after the library, so
# `#include "CorvaneRaveded/StrictJSON.hpp"` resolves only where CorvaneRaveded is a dependency.
function(corvane_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.hpp")
  if(sources)
    corvane_batched_sources(compiled ${name} "${CORVANE_LIBRARY_UNITY_BATCH}" ${sources})
    add_library(${name} STATIC ${compiled} ${headers})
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

# Sources compiled in batches: one generated source per BATCH files, each including its files by a
# path relative to itself. A batch parses the headers its files share, and optimises the templates
# they all instantiate, once. CMake's own unity sources name their files by absolute path, which
# differs between checkouts, so the compiler cache would miss every batch in a fresh clone.
#
#   corvane_batched_sources(out_var target batch sources...)
#
# sets out_var to the sources to compile: the batches, or the sources themselves when batch is 1.
function(corvane_batched_sources out_var target batch)
  set(sources ${ARGN})
  if(NOT batch GREATER 1)
    set(${out_var} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/Batches")
  set(result)
  set(text "")
  set(count 0)
  set(index 0)
  list(LENGTH sources total)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${folder}" "${source}")
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR total "${total} - 1")
    if(count EQUAL batch OR total EQUAL 0)
      set(batch_source "${folder}/${target}_${index}.cpp")
      file(CONFIGURE OUTPUT "${batch_source}" CONTENT "${text}" @ONLY)
      list(APPEND result "${batch_source}")
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  # A class of one file that holds a type of that file's anonymous namespace is sound, but in a
  # batch the file is no longer the main source, which is all that GCC's warning looks at.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${result} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# Every library of Sources/ that the given targets link, directly or through other targets.
function(corvane_source_libraries out_var)
  set(pending ${ARGN})
  set(seen)
  set(found)
  while(pending)
    list(POP_FRONT pending item)
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    get_target_property(imported "${item}" IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type "${item}" TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links "${item}" INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links "${item}" LINK_LIBRARIES)
    endif()
    get_target_property(folder "${item}" SOURCE_DIR)
    string(FIND "${folder}/" "${PROJECT_SOURCE_DIR}/Sources/" under_sources)
    if(type STREQUAL "STATIC_LIBRARY" AND under_sources EQUAL 0)
      list(APPEND found "${item}")
    endif()
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# Links the objects of every library of Sources/ that the given libraries bring ahead of the target's
# own objects. The linker keeps the first copy it meets of a template or inline function that several
# objects hold (the standard containers, the JSON parser, a class's inline destructor), and a
# program's own objects come first on the link line: the libraries under test would run the test
# code's copies instead of their own, unoptimised (three times slower in the tests that read and
# write large stores) and, under AddressSanitizer, where test code compiles uninstrumented,
# unchecked. Every program built from test code links this way: the test programs and every helper
# program that runs library code.
#
#   corvane_link_libraries_first(target libraries...)
function(corvane_link_libraries_first target)
  corvane_source_libraries(libraries ${ARGN})
  if(libraries)
    list(TRANSFORM libraries REPLACE "(.+)" "$<TARGET_FILE:\\1>")
    list(JOIN libraries " " archives)
    target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive ${archives} -Wl,--no-whole-archive")
  endif()
endfunction()

# One GoogleTest executable per test folder; every *.cpp in it is a test source. Shared test
# helpers live in Tests/TestSupport and are linked by the folders that need them. RESOURCE names a
# ctest resource (ctest --resource-spec-file) that each test of the folder takes one slot of (the
# test command gives one slot a core, one per two cores under AddressSanitizer), and marks the
# folder's tests as long so that a fresh run starts them first: a test that runs several busy
# processes of its own should not run beside a dozen of its kind, and should not be left for the end
# of a run. A ctest run given no resource file ignores it.
function(corvane_add_test_folder name)
  cmake_parse_arguments(ARG "" "RESOURCE" "LINK;LABELS" ${ARGN})
  set(scheduling)
  if(ARG_RESOURCE)
    set(scheduling RESOURCE_GROUPS "${ARG_RESOURCE}:1" COST 1000)
  endif()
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
  corvane_batched_sources(compiled ${name} "${CORVANE_TEST_UNITY_BATCH}" ${sources})
  add_executable(${name} ${compiled})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock GTest::gtest_main)
  # The tests' own code is compiled without optimisation: it is most of the build's compile time,
  # optimising costs it about two thirds more, and nothing in it runs long. The libraries under test
  # keep the build's optimisation (-O1 in the sanitizer builds, where unoptimised code runs several
  # times slower under the instrumentation).
  if(NOT CORVANE_FUZZ)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  corvane_link_libraries_first(${name} ${ARG_LINK})
  # GoogleTest's headers dominate the compile time of every test file: parse them once per folder.
  # The build's paths come with it, so that every test source sees them.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <map>
    <optional> <filesystem> <functional> <CorvaneBuildPaths.hpp>)
  corvane_build_paths(${name}
    CORVANE_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/Data"
    CORVANE_PROBE_PATH "$<TARGET_FILE:corvane-probe>")
  add_dependencies(${name} corvane-probe)
  # A folder of unit tests registers one ctest test per suite (cmake/CorvaneTestSuites.cmake): most
  # of their cases take far less than a process's start and end. The end-to-end tests, each of which
  # runs applications of its own and takes a slot of them, and a build that runs only some cases by
  # name, register each case.
  if(ARG_RESOURCE OR NOT CORVANE_TESTS_MATCHING STREQUAL "")
    # ctest's limit is only the last guard: each wait of a test is bounded by the test itself. An
    # end-to-end test that drives the assistants' real programs through a restart of Codex's daemon
    # takes three and a half minutes unsanitised, and longer under the sanitizers.
    if(ARG_RESOURCE)
      set(case_timeout 600)
    else()
      set(case_timeout 300)
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${name};${ARG_LABELS}" TIMEOUT ${case_timeout} ${scheduling})
  else()
    set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    string(REPLACE ";" "," labels "${name};${ARG_LABELS}")
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>" -D "CTEST_FILE=${ctest_file}"
        -D "TEST_WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" -D "TEST_LABELS=${labels}" -D TEST_TIMEOUT=300
        -P "${PROJECT_SOURCE_DIR}/cmake/CorvaneTestSuites.cmake"
      VERBATIM)
    # ctest reads the list through this file, which lists again where the build did not.
    string(CONCAT include
      "set(TEST_NAME [==[${name}]==])\n"
      "set(TEST_EXECUTABLE [==[$<TARGET_FILE:${name}>]==])\n"
      "set(CTEST_FILE [==[${ctest_file}]==])\n"
      "set(TEST_WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
      "set(TEST_LABELS [==[${labels}]==])\n"
      "set(TEST_TIMEOUT 300)\n"
      "set(CORVANE_CMAKE [==[${CMAKE_COMMAND}]==])\n"
      "include([==[${PROJECT_SOURCE_DIR}/cmake/CorvaneTestSuitesInclude.cmake]==])\n")
    file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake" CONTENT "${include}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  endif()
endfunction()

# A helper program of a test folder, built from one source in the folder's Helpers/ (outside the
# test glob): the folder's tests are built after it and find it at the build path NAME.
#
#   corvane_add_test_helper(tests helper SOURCE source PATH NAME LINK libraries...)
function(corvane_add_test_helper tests helper)
  cmake_parse_arguments(ARG "" "SOURCE;PATH" "LINK" ${ARGN})
  add_executable(${helper} ${ARG_SOURCE})
  target_link_libraries(${helper} PRIVATE ${ARG_LINK})
  corvane_link_libraries_first(${helper} ${ARG_LINK})
  if(TARGET ${tests})
    add_dependencies(${tests} ${helper})
    corvane_build_paths(${tests} ${ARG_PATH} "$<TARGET_FILE:${helper}>")
  endif()
endfunction()
