# A compiler cache kept outside the checkout makes rebuilds of unchanged sources (a clean CI checkout,
# a second worktree, the sanitizer variants of an unchanged library) nearly free.
find_program(CORVANE_CCACHE ccache)
if(CORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CORVANE_CCACHE}")
endif()

# Every test program takes in most of the libraries: mold links them several times faster than the
# system's default linker, which counts in a build of every variant from nothing.
find_program(CORVANE_MOLD mold)
if(CORVANE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Warnings and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(CORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # No guard zones around globals: GCC guards each record of the undefined-behaviour checks as a
  # global of its own, and those records, some hundreds of thousands, made three quarters of every
  # program's data, which each start registered and poisoned and each exit's leak check scanned:
  # about a fifth of a start of the executable, which the end-to-end tests start a few dozen times
  # each. Indexing past a fixed-size array is still caught by the bounds check, and the fuzz build
  # (clang) keeps the guards around the codecs' globals.
  add_compile_options(--param=asan-globals=0)
  # No undefined-behaviour checks of null and misaligned pointers: they were about a third of the
  # instrumented libraries' compile time, a fifth of their code and two thirds of their data (a record
  # for every pointer use), which every start and every exit's leak check pays again. A read or write
  # through a null pointer still ends with AddressSanitizer's report of the access; a misaligned one
  # is harmless on the processors the tests run on, and the fuzz build (clang) keeps both checks on
  # the decoders, which read the bytes that come from outside.
  add_compile_options(-fno-sanitize=alignment,null)
  # GCC's flow analysis sees the instrumentation's branches and reports values it cannot prove set
  # (standard containers inside optionals, mostly); the plain build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
  # Position-dependent programs: the instrumentation's descriptors made a million relative
  # relocations in every program, applied (and their pages copied) at each start, about 40% of the
  # start of the executable, which the end-to-end tests start many times over, and of every test.
  add_link_options(-fsanitize=address,undefined -no-pie)
  # Every program of the build starts from the runtime options that the build needs (the source says
  # which and why); a run's ASAN_OPTIONS come on top of them.
  add_library(CorvaneAddressSanitizerDefaults OBJECT "${CMAKE_CURRENT_LIST_DIR}/AddressSanitizerDefaults.cpp")
  link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:CorvaneAddressSanitizerDefaults>")
elseif(CORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # Instrument the libraries for coverage; the fuzz executables add the libFuzzer driver. Undefined
  # behaviour stops the fuzzer as a bad access does (libFuzzer keeps the input), instead of a line
  # in its log and a run that goes on and passes.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
