#!/usr/bin/env bash
# Runs the test command's stage logic (scripts/ctest-stage.sh) on a small ctest project of its own,
# whose tests behave as the suite's can go wrong: one prints a sanitizer report on its first run
# only, one fails once without a report, one is disabled, one skips and then exits with a leak
# report, one runs past its time limit and leaves a report in its folders, one fails with a message
# of several lines, one fails with GoogleTest's skip mark in its output, and a filter that finds
# nothing. Beside those: a build that fails to compile, fuzzers that end with a report, that go on
# after undefined behaviour, or that keep an input (and, where clang has libFuzzer, one built with the
# project's own fuzz flags that meets undefined behaviour), a fuzz build folder that is missing, and
# the closing lines of a failed stage. Each case is checked for the stage's verdict, its counts and
# what its summary names.
#   CTestStageTests.sh SOURCE-FOLDER
# It prints nothing that looks like a sanitizer report of its own (the stage that runs it reads every
# test's output for one); exits 77 (a skip) without cmake or ctest.
set -uo pipefail
root="$(cd "${1:?usage: CTestStageTests.sh SOURCE-FOLDER}" && pwd)"
if ! command -v cmake >/dev/null || ! command -v ctest >/dev/null; then echo "no cmake or ctest on PATH"; exit 77; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project" "$work/tmp"

# The report lines are assembled at run time, so that this file's own text holds none.
report() { printf '=================================================================\n==%s==ERROR: %sSanitizer: %s\n    #0 0x1 in f a.cpp:3\n' "$1" "$2" "$3"; }
report 12 Address heap-use-after-free >"$project/use-after-free.txt"
report 7 Leak "detected memory leaks" >"$project/leak.txt"
report 99 Address heap-buffer-overflow >"$project/overflow.txt"
report 123 Address heap-use-after-free >"$project/device.txt"
cat >"$project/once.sh" <<'SCRIPT'
# The first run prints the report and fails; the second is clean.
if [ -e "$2" ]; then exit 0; fi
: >"$2"; cat "$1" >&2; exit 1
SCRIPT
cat >"$project/flaky.sh" <<'SCRIPT'
if [ -e "$1" ]; then exit 0; fi
: >"$1"; echo "a.cpp:9: Failure"; echo "plain flake"; exit 1
SCRIPT
cat >"$project/skip-then-leak.sh" <<'SCRIPT'
# GoogleTest's skip, then a leak check at exit that fails the program.
echo "a.cpp:3: Skipped"; echo "no tool here"; echo "[  SKIPPED ] Probe.SkipThenLeak (0 ms)"; cat "$1" >&2; exit 23
SCRIPT
cat >"$project/stopped.sh" <<'SCRIPT'
# A test that puts its processes' folders where the stage said and is stopped before it cleans up;
# a parameterised one, whose folder names it as GoogleTest does.
folder="$CORVANE_TEST_FOLDERS/e2e-$$"
mkdir -p "$folder/ana/sanitizer" "$folder/relay"
echo "Every/Probe.Stopped/Slow" >"$folder/test"
cp "$1" "$folder/ana/sanitizer/asan.99"
echo "waiting for the message"
sleep 30
SCRIPT
cat >"$project/skips.sh" <<'SCRIPT'
echo "a.cpp:5: Skipped"; echo "no display"; echo; echo "[  SKIPPED ] Probe.Skips (0 ms)"
SCRIPT
cat >"$project/skips-by-code.sh" <<'SCRIPT'
echo "the tool is missing"; exit 77
SCRIPT
cat >"$project/fails-with-message.sh" <<'SCRIPT'
echo "a.cpp:380: Failure"; echo "Failed"; echo "the relay double refused the envelope:"; echo '{"ok":false}'
echo "its reason: stale roster"; echo; echo "later output"; exit 1
SCRIPT
cat >"$project/device-report.sh" <<'SCRIPT'
# The end-to-end fixture's failure for a device process's report, as GoogleTest prints it.
echo "EndToEndFixture.cpp:390: Failure"; echo "Failed"
echo "a process of ana ended with a sanitizer report (asan.123):"; cat "$1"; exit 1
SCRIPT
cat >"$project/fails-with-skip-text.sh" <<'SCRIPT'
# A failed GoogleTest whose output also holds the skip mark: a child's test that skipped.
echo "[ RUN      ] Probe.FailsWithSkipText"; echo "the helper said: [  SKIPPED ] Helper.NoDisplay (0 ms)"
echo "a.cpp:7: Failure"; echo "Expected equality of these values:"; echo "  helper.status"; echo "    Which is: 1"
echo "[  FAILED  ] Probe.FailsWithSkipText (3 ms)"; exit 1
SCRIPT
cat >"$project/fails-then-skips.sh" <<'SCRIPT'
# Fails its first run; its second run skips.
if [ -e "$1" ]; then echo "a.cpp:5: Skipped"; echo "no display now"; echo "[  SKIPPED ] Probe.FailsThenSkipped (0 ms)"; exit 0; fi
: >"$1"; echo "a.cpp:11: Failure"; echo "the first run broke"; exit 1
SCRIPT
cat >"$project/orphan.sh" <<'SCRIPT'
# Runs on after its ctest is killed.
: >"$1"; sleep 60
SCRIPT
cat >"$project/kills-ctest.sh" <<'SCRIPT'
# Kills its ctest (as the out-of-memory killer would) once the orphan-to-be has started and ctest
# has written the result of the test that passes: on a busy machine that test can still be running,
# or ctest not yet done with it, when the orphan starts. ctest's output is the stage's file.
passed() { [ -f "/proc/$PPID/fd/1" ] && grep -q 'Probe\.Passes .*Passed' "/proc/$PPID/fd/1"; }
waited=0
while { [ ! -e "$1" ] || ! passed; } && [ "$waited" -lt 400 ]; do sleep 0.05; waited=$((waited + 1)); done
[ "$(cat "/proc/$PPID/comm")" = ctest ] && kill -KILL "$PPID"
sleep 60
SCRIPT
# Suites run as one test each ("Suite.*"), with GoogleTest's marks: each case counts by itself.
cat >"$project/suite.sh" <<'SCRIPT'
# suite.sh KIND RAN-FILE [REPORT]
run() { echo "[ RUN      ] $1"; }
ok() { echo "[       OK ] $1 (1 ms)"; }
case "$1" in
  mixed)
    run Mixed.Passes; ok Mixed.Passes
    run Mixed.Skips; echo "a.cpp:4: Skipped"; echo "no display here"; echo; echo "[  SKIPPED ] Mixed.Skips (0 ms)"
    run Mixed.FailsOnce
    if [ -e "$2" ]; then ok Mixed.FailsOnce; else
      : >"$2"; echo "a.cpp:8: Failure"; echo "flaked once"; echo "[  FAILED  ] Mixed.FailsOnce (2 ms)"; fi
    run Mixed.AlsoPasses; ok Mixed.AlsoPasses
    [ -e "$2.second" ] && exit 0
    : >"$2.second"; echo "[  FAILED  ] 1 test, listed below:"; echo "[  FAILED  ] Mixed.FailsOnce"; exit 1 ;;
  broken)
    run Broken.Passes; ok Broken.Passes
    run Broken.Fails; echo "a.cpp:12: Failure"; echo "the roster was stale"; echo; echo "later output"
    echo "[  FAILED  ] Broken.Fails (3 ms)"
    run Broken.Skips; echo "a.cpp:14: Skipped"; echo "no tool"; echo "[  SKIPPED ] Broken.Skips (0 ms)"
    echo "[  FAILED  ] 1 test, listed below:"; echo "[  FAILED  ] Broken.Fails"; exit 1 ;;
  crash)
    run Crash.Passes; ok Crash.Passes
    run Crash.Aborts; echo "sealing the envelope"; cat "$3" >&2; exit 134 ;;
  leak)
    run Leak.Passes; ok Leak.Passes
    run Leak.AlsoPasses; ok Leak.AlsoPasses
    echo "[  PASSED  ] 2 tests."; cat "$3" >&2; exit 23 ;;
esac
SCRIPT
cat >"$project/neighbours.sh" <<'SCRIPT'
# Notes its process group and how many busy neighbours ("yes") run in it.
group="$(ps -o pgid= -p $$ | tr -d ' ')"
echo "$group" >"$1.group"
ps -e -o pgid=,comm= | awk -v group="$group" '$1 == group && $2 == "yes"' | wc -l | tr -d ' ' >"$1"
SCRIPT
cat >"$project/CMakeLists.txt" <<'SCRIPT'
cmake_minimum_required(VERSION 3.20)
project(probe NONE)
enable_testing()
set(here "${CMAKE_CURRENT_SOURCE_DIR}")
# As gtest_discover_tests registers a GoogleTest case: its skip is found in its output.
function(probe_test name)
  add_test(NAME Probe.${name} COMMAND ${ARGN})
  set_tests_properties(Probe.${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
probe_test(ReportOnce sh "${here}/once.sh" "${here}/use-after-free.txt" "${CMAKE_BINARY_DIR}/report-once.ran")
probe_test(FlakyPlain sh "${here}/flaky.sh" "${CMAKE_BINARY_DIR}/flaky.ran")
probe_test(Passes true)
probe_test(Disabled true)
set_tests_properties(Probe.Disabled PROPERTIES DISABLED TRUE)
probe_test(Skips sh "${here}/skips.sh")
probe_test(SkipsByCode sh "${here}/skips-by-code.sh")
set_tests_properties(Probe.SkipsByCode PROPERTIES SKIP_RETURN_CODE 77)
probe_test(SkipThenLeak sh "${here}/skip-then-leak.sh" "${here}/leak.txt")
# Named as gtest_discover_tests names a parameterised case: with its value after the name.
add_test(NAME "Every/Probe.Stopped/Slow  # GetParam() = Slow" COMMAND sh "${here}/stopped.sh" "${here}/overflow.txt")
set_tests_properties("Every/Probe.Stopped/Slow  # GetParam() = Slow" PROPERTIES TIMEOUT 2)
probe_test(FailsWithMessage sh "${here}/fails-with-message.sh")
probe_test(DeviceReport sh "${here}/device-report.sh" "${here}/device.txt")
probe_test(FailsWithSkipText sh "${here}/fails-with-skip-text.sh")
probe_test(FailsThenSkipped sh "${here}/fails-then-skips.sh" "${CMAKE_BINARY_DIR}/fails-then-skips.ran")
probe_test(Orphan sh "${here}/orphan.sh" "${CMAKE_BINARY_DIR}/orphan.ran")
probe_test(KillsCtest sh "${here}/kills-ctest.sh" "${CMAKE_BINARY_DIR}/orphan.ran")
add_test(NAME "Mixed.*" COMMAND sh "${here}/suite.sh" mixed "${CMAKE_BINARY_DIR}/mixed.ran")
add_test(NAME "Broken.*" COMMAND sh "${here}/suite.sh" broken "${CMAKE_BINARY_DIR}/broken.ran")
add_test(NAME "Crash.*" COMMAND sh "${here}/suite.sh" crash "${CMAKE_BINARY_DIR}/crash.ran" "${here}/device.txt")
add_test(NAME "Leak.*" COMMAND sh "${here}/suite.sh" leak "${CMAKE_BINARY_DIR}/leak.ran" "${here}/leak.txt")
probe_test(Neighbours sh "${here}/neighbours.sh" "${CMAKE_BINARY_DIR}/neighbours.ran")
# Notes the mode of the temporary folder the stage gave it.
probe_test(TemporaryFolder sh -c "stat -c %a \"\$TMPDIR\" >\"${CMAKE_BINARY_DIR}/tmpdir-mode.ran\"")
SCRIPT
cmake -S "$project" -B "$project/build" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }

# shellcheck source=scripts/ctest-stage.sh
source "$root/scripts/ctest-stage.sh"
unset CTEST_STAGE_RESOURCES CTEST_STAGE_WRAPPER
CTEST_STAGE_JOBS=4
failures=0
# stage CASE CTEST-ARGUMENTS...: runs one filtered run as a stage of its own; leaves its status in
# $status and its summary in $work/CASE.summary.
stage() {
  local name="$1"; shift
  rm -f "$project/build"/*.ran "$project/build"/*.ran.second
  ctest_stage_begin "$work/$name"
  # As the test command runs it: where any command that fails ends the script.
  (set -e; TMPDIR="$work/tmp" run_ctest "$project/build" "$@") >"$work/$name.log" 2>&1
  status=$?
  ctest_stage_summary >"$work/$name.summary"
}
expect() {  # expect CASE DESCRIPTION CONDITION...
  local name="$1" description="$2"; shift 2
  if ! "$@"; then
    echo "$name: $description"
    sed 's/^/  | /; s/Sanitizer/S-anitizer/g; s/runtime error/runtime-error/g' "$work/$name.summary"
    failures=$((failures + 1))
  fi
}
says() { grep -qF -- "$2" "$work/$1.summary"; }

# step CASE LAST-STAGE STAGES COMMAND...: one step of the test command as it runs it (where any
# command that fails ends it, a pipeline's too), then the command's closing lines, as if the stages
# STAGES had stopped at LAST-STAGE; its status in $work/CASE.status and its summary in
# $work/CASE.summary.
step() {
  local name="$1" last="$2" stages="$3" status; shift 3
  ctest_stage_begin "$work/$name"
  (set -euo pipefail; cd "$work/cwd" && "$@") >"$work/$name.log" 2>&1
  status=$?
  # shellcheck disable=SC2086  # the stages are words
  ctest_stage_close "$status" "$last" $stages >"$work/$name.summary"
  echo "$status" >"$work/$name.status"
}
# stepped CASE: a step's status in $status ("none" when it did not run).
stepped() { status="$(cat "$work/$1.status" 2>/dev/null || echo none)"; }
mkdir -p "$work/cwd"
broken="$work/broken"
fuzz="$work/fuzz"
real="$work/real-fuzz"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# A case whose setup failed (not what it tests) leaves this mark, and its log is shown.
setup_failed="$work/setup-failed"

# A build that fails to compile: the failed target and the first compiler error, not the second.
broken_build_case() {
  if ! command -v c++ >/dev/null; then
    echo "no C++ compiler: the build failure case was not run"
    return 0
  fi
  mkdir -p "$broken"
  printf 'int fine() { return 1; }\n' >"$broken/fine.cpp"
  printf 'int broken() {\n  return undeclared_first;\n}\nint more() { return undeclared_second; }\n' >"$broken/broken.cpp"
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(broken CXX)\nadd_library(broken-probe STATIC fine.cpp broken.cpp)\n' \
    >"$broken/CMakeLists.txt"
  cmake "${generator[@]}" -S "$broken" -B "$broken/build" >"$work/broken-configure.log" 2>&1 \
    || { cat "$work/broken-configure.log"; : >"$setup_failed"; return 0; }
  step build plain "plain asan tsan fuzz" ctest_stage_build plain cmake --build "$broken/build"
}

# Fuzzers as the stage finds them: fuzz-NAME in the build's fuzz folder, seeds in the corpus NAME;
# fuzz build folders without any.
fuzz_cases() {
  mkdir -p "$fuzz/Fuzz" "$fuzz/Corpus/Clean" "$fuzz/Corpus/Crashes" "$fuzz/Corpus/Hangs"
  echo "seed" >"$fuzz/Corpus/Clean/seed"
  echo "seed" >"$fuzz/Corpus/Hangs/seed"
  # Every fuzzer is given the options first and its corpus folder last, with a limit on each input.
  cat >"$fuzz/Fuzz/fuzz-Clean" <<'SCRIPT'
#!/bin/sh
for argument; do corpus="$argument"; done
[ -f "$corpus/seed" ] || { echo "no seed in $corpus"; exit 3; }
case " $* " in *" -timeout=1 "*) ;; *) echo "no limit on one input: $*"; exit 3 ;; esac
echo "INFO: Done 1000 runs in 1 second(s)"
SCRIPT
  # A fuzzer that hangs where libFuzzer's limit on one input does not reach it.
  cat >"$fuzz/Fuzz/fuzz-Hangs" <<'SCRIPT'
#!/bin/sh
echo "INFO: Seed: 1"
exec sleep 300
SCRIPT
  # A finding that the run went on after (undefined behaviour in a build that recovers from it): the
  # fuzzer ends with status 0. It has no seed folder.
  cat >"$fuzz/Fuzz/fuzz-GoesOn" <<'SCRIPT'
#!/bin/sh
echo "INFO: Seed: 1"
printf '%s: runtime %s: signed integer overflow: 2147483647 + 117 cannot be represented in type %s\n' \
  "/src/Decode.cpp:41:17" "error" "'int'" >&2
printf '    #0 0x5 in decode /src/Decode.cpp:41:17\n' >&2
echo "INFO: Done 1000 runs in 1 second(s)"
SCRIPT
  # A crash: a report, the input where -artifact_prefix says, and a status of 1.
  cat >"$fuzz/Fuzz/fuzz-Crashes" <<'SCRIPT'
#!/bin/sh
prefix=""
for argument; do case "$argument" in -artifact_prefix=*) prefix="${argument#-artifact_prefix=}" ;; esac; done
printf '==4==%s: %sSanitizer: heap-buffer-overflow on address 0x1\n' "ERROR" "Address" >&2
printf '    #0 0x5 in open /src/Open.cpp:9:3\n' >&2
printf 'crashing input' >"${prefix}crash-0badc0de"
echo "artifact_prefix='$prefix'; Test unit written to ${prefix}crash-0badc0de" >&2
exit 1
SCRIPT
  chmod +x "$fuzz/Fuzz"/fuzz-*
  # Its folders as relative paths, from where the command was started.
  # A second per input: the hanging fuzzer is stopped after 1 + 2 × 1 + 10 s.
  fuzz_started="$SECONDS"
  CTEST_STAGE_FUZZ_INPUT_SECONDS=1 step fuzzers fuzz "plain fuzz" ctest_stage_fuzz ../fuzz/Fuzz ../fuzz/Corpus 1 ../fuzz/findings
  echo "$((SECONDS - fuzz_started))" >"$work/fuzzers.seconds"
  step nofolder plain "plain fuzz" ctest_stage_fuzz "$work/no-fuzz-build/Fuzz" "$fuzz/Corpus" 1 "$work/no-fuzz-build/findings"
  mkdir -p "$work/empty-fuzz-build/Fuzz"
  step nofuzzers fuzz "fuzz" ctest_stage_fuzz "$work/empty-fuzz-build/Fuzz" "$fuzz/Corpus" 1 "$work/empty-fuzz-build/findings"
  step passed fuzz "plain fuzz" true
}

# Fuzzers built with the project's own fuzz flags (cmake/CorvaneOptions.cmake): one meets undefined
# behaviour in its first seed: it stops there, and its input is kept; one hangs on its first seed:
# libFuzzer's limit on one input stops it, and its input is kept.
real_fuzz_case() {
  clang=""
  for candidate in clang++-14 clang++; do command -v "$candidate" >/dev/null && { clang="$(command -v "$candidate")"; break; }; done
  if [ -n "$clang" ] && printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
       | "$clang" -x c++ -fsanitize=fuzzer - -o "$work/libfuzzer-check" >/dev/null 2>&1; then
    mkdir -p "$real/source" "$real/Corpus/Overflow" "$real/Corpus/Hang"
    printf 'u' >"$real/Corpus/Overflow/seed"
    printf 'h' >"$real/Corpus/Hang/seed"
    cat >"$real/source/Hang.cpp" <<'SOURCE'
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile bool spinning = size > 0 && data[0] == 'h';
  while (spinning) {
  }
  return 0;
}
SOURCE
    cat >"$real/source/Overflow.cpp" <<'SOURCE'
#include <climits>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || data[0] != 'u') return 0;
  volatile int largest = INT_MAX;
  const int sum = largest + data[0];  // overflows: undefined behaviour
  return sum == 0 ? 1 : 0;
}
SOURCE
    cat >"$real/source/CMakeLists.txt" <<SCRIPT
cmake_minimum_required(VERSION 3.20)
project(fuzz_probe CXX)
set(CORVANE_FUZZ ON)
set(CORVANE_SANITIZE "")
include("$root/cmake/CorvaneOptions.cmake")
add_executable(fuzz-Overflow Overflow.cpp)
target_link_options(fuzz-Overflow PRIVATE -fsanitize=fuzzer)
add_executable(fuzz-Hang Hang.cpp)
target_link_options(fuzz-Hang PRIVATE -fsanitize=fuzzer)
SCRIPT
    { cmake -S "$real/source" -B "$real/build" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" && cmake --build "$real/build"; } >"$work/real-fuzz.log" 2>&1 \
      || { sed 's/Sanitizer/S-anitizer/g' "$work/real-fuzz.log"; : >"$setup_failed"; return 0; }
    mkdir -p "$real/Fuzz"
    cp "$real/build/fuzz-Overflow" "$real/build/fuzz-Hang" "$real/Fuzz/"
    # The per-input limit leaves room for the undefined-behaviour report itself (a symbolised stack), which
    # on a busy machine takes seconds: a tighter one names that fuzzer a hang instead.
    CTEST_STAGE_FUZZ_INPUT_SECONDS=8 step realfuzz fuzz "fuzz" ctest_stage_fuzz "$real/Fuzz" "$real/Corpus" 20 "$real/findings"
  else
    echo "no clang with libFuzzer: the fuzzer built with the project's flags was not run"
  fi
}

# The build and fuzz cases wait mostly on compilers and on the fuzzers' limits, and share nothing
# with the ctest runs: they run beside them, two chains in the background, and are checked after.
(broken_build_case; fuzz_cases) >"$work/beside-builds.log" 2>&1 &
beside=("$!")
real_fuzz_case >"$work/beside-real-fuzz.log" 2>&1 &
beside+=("$!")

stage retried -R 'FlakyPlain|Passes'
expect retried "a plain failure that passes its second run passes the stage" test "$status" -eq 0
expect retried "it is named as needing a second run" says retried "needed a second run: build: Probe.FlakyPlain (passed the second time)"
expect retried "it counts as passed" says retried "2 passed, 0 failed, 0 skipped"

stage report -R 'ReportOnce'
expect report "a sanitizer report fails the stage though the second run passed" test "$status" -ne 0
expect report "the summary names the report" says report "sanitizer report (fails its stage whatever a second run did): build: Probe.ReportOnce: ==12==ERROR: AddressSanitizer: heap-use-after-free"
expect report "it counts as failed" says report "0 passed, 1 failed, 0 skipped"
expect report "the digest shows the report's first lines" says report "      #0 0x1 in f a.cpp:3"

stage skips -R 'Disabled|Skips|Passes'
expect skips "skips and a disabled test pass the stage" test "$status" -eq 0
expect skips "a disabled test counts as skipped, not as one passed fewer" says skips "1 passed, 0 failed, 3 skipped"
expect skips "the disabled test is named" says skips "skipped: build: Probe.Disabled: disabled"
expect skips "a GoogleTest skip is named with its message" says skips "skipped: build: Probe.Skips: no display"
expect skips "a skip by exit code is named with its last line" says skips "skipped: build: Probe.SkipsByCode: the tool is missing"

stage leak -R 'SkipThenLeak'
expect leak "a skip that then exits with a leak report fails the stage" test "$status" -ne 0
expect leak "it counts as failed, not skipped" says leak "0 passed, 1 failed, 0 skipped"
expect leak "the summary names the leak" says leak "build: Probe.SkipThenLeak: ==7==ERROR: LeakSanitizer: detected memory leaks"

stage none -R 'NoSuchTest'
expect none "a run that finds no tests fails" test "$status" -ne 0
expect none "it says so" says none "build: no tests were found (ctest -R NoSuchTest); tests were expected here"

stage stopped -R 'Stopped'
expect stopped "a test stopped by its time limit fails the stage" test "$status" -ne 0
expect stopped "the digest says it ran past its time limit" says stopped "why build: Every/Probe.Stopped/Slow  # GetParam() = Slow failed (ran past its time limit):"
expect stopped "the digest shows what it last wrote" says stopped "  waiting for the message"
expect stopped "the report it left in its folders is read" says stopped "==99==ERROR: AddressSanitizer: heap-buffer-overflow"
expect stopped "the summary names that report" says stopped "sanitizer report (fails its stage whatever a second run did): build: Every/Probe.Stopped/Slow  # GetParam() = Slow: ==99==ERROR"
expect stopped "the folders it left are removed" test -z "$(ls -A "$work/tmp")"

# Root's tests that drop to another user write there, so as root it is open to every user, as the
# system's is; any other user's stays closed to others, or the code-identity checks refuse every
# program under it.
stage tmpdir -R 'TemporaryFolder'
expect tmpdir "the stage passes" test "$status" -eq 0
tmpdir_mode="$(cat "$project/build/tmpdir-mode.ran" 2>/dev/null)"
if [ "$(id -u)" = 0 ]; then
  expect tmpdir "as root, the tests' temporary folder is open to every user (mode $tmpdir_mode)" test "$tmpdir_mode" = 1777
else
  expect tmpdir "as a user, the tests' temporary folder is closed to others (mode $tmpdir_mode)" \
    bash -c "[ -n '$tmpdir_mode' ] && [ \$(( 0$tmpdir_mode & 022 )) -eq 0 ]"
fi

# The busy neighbour of the option that finds checks racing the machine's timing: one spinning
# process per core the run may use, beside the tests, gone with the run; none without the option.
stage quiet -R 'Neighbours'
expect quiet "without the option the tests run alone" test "$(cat "$project/build/neighbours.ran" 2>/dev/null)" = 0
CTEST_STAGE_BUSY_NEIGHBOUR=1 stage busy -R 'Neighbours'
expect busy "the stage passes" test "$status" -eq 0
expect busy "one neighbour spins per core the run may use" \
  test "$(cat "$project/build/neighbours.ran" 2>/dev/null)" = "$(nproc)"
neighbours_group="$(cat "$project/build/neighbours.ran.group" 2>/dev/null)"
expect busy "no neighbour is left after the run" \
  bash -c "[ -n '$neighbours_group' ] && ! ps -e -o pgid=,comm= | awk '\$1 == $neighbours_group && \$2 == \"yes\"' | grep -q ."

stage suites -R '^(Mixed|Broken)\.'
expect suites "a suite with a case that fails both runs fails the stage" test "$status" -ne 0
expect suites "each case counts by itself" says suites "4 passed, 1 failed, 2 skipped"
expect suites "a case that passed its second run is named" says suites "needed a second run: build: Mixed.FailsOnce (passed the second time)"
expect suites "a case that failed both runs is named" says suites "needed a second run: build: Broken.Fails (failed again)"
expect suites "the suite itself is not named as rerun" bash -c "! grep -qF 'Broken.* (' '$work/suites.summary' && ! grep -qF 'Mixed.* (' '$work/suites.summary'"
expect suites "a skipped case is named with its message" says suites "skipped: build: Mixed.Skips: no display here"
expect suites "and one of a failing suite" says suites "skipped: build: Broken.Skips: no tool"
expect suites "the digest names the failed case" says suites "why build: Broken.Fails failed (Failed):"
expect suites "with its failure up to its blank line" says suites "  the roster was stale"
expect suites "and not what follows it" bash -c "! grep -qF 'later output' '$work/suites.summary'"

stage crash -R '^Crash\.'
expect crash "a suite whose process aborts during a case fails the stage" test "$status" -ne 0
expect crash "the case it aborted in counts as failed, the one before as passed" says crash "1 passed, 1 failed, 0 skipped"
expect crash "the digest names that case" says crash "why build: Crash.Aborts failed ("
expect crash "with the report" says crash "  ==123==ERROR: AddressSanitizer: heap-use-after-free"
expect crash "the summary names the report" says crash "sanitizer report (fails its stage whatever a second run did): build: Crash.*: ==123==ERROR"

stage suiteleak -R '^Leak\.'
expect suiteleak "a suite whose cases pass but whose process finds a leak at its end fails the stage" test "$status" -ne 0
expect suiteleak "its cases count as passed and the suite as failed" says suiteleak "2 passed, 1 failed, 0 skipped"
expect suiteleak "the digest names the suite" says suiteleak "why build: Leak.* failed ("
expect suiteleak "and the summary the leak" says suiteleak "build: Leak.*: ==7==ERROR: LeakSanitizer: detected memory leaks"

stage message -R 'FailsWithMessage'
expect message "a failure fails the stage" test "$status" -ne 0
expect message "the digest keeps the whole failure message up to its blank line" says message "  its reason: stale roster"
expect message "and not what follows it" bash -c "! grep -qF 'later output' '$work/message.summary'"

stage device -R 'DeviceReport'
expect device "a device's report fails the stage" test "$status" -ne 0
expect device "the digest keeps which process reported" says device "  a process of ana ended with a sanitizer report (asan.123):"
expect device "and the kind of error" says device "  ==123==ERROR: AddressSanitizer: heap-use-after-free"

stage skiptext -R 'FailsWithSkipText|Probe.Skips$'
expect skiptext "a failed test whose output holds the skip mark fails the stage" test "$status" -ne 0
expect skiptext "it counts as failed, and a real skip beside it as skipped" says skiptext "0 passed, 1 failed, 1 skipped"
expect skiptext "the digest says why it is not a skip" says skiptext 'why build: Probe.FailsWithSkipText failed (counted skipped for the "[  SKIPPED ]" in its output, but it failed):'
expect skiptext "and shows its failure" says skiptext "  a.cpp:7: Failure"
expect skiptext "it is not listed among the skips" bash -c "! grep -qF 'skipped: build: Probe.FailsWithSkipText' '$work/skiptext.summary'"

stage failskip -R 'FailsThenSkipped'
expect failskip "a test that fails and then skips on its second run fails the stage" test "$status" -ne 0
expect failskip "it counts as failed" says failskip "0 passed, 1 failed, 0 skipped"
expect failskip "it is named as failed, then skipped" says failskip "needed a second run: build: Probe.FailsThenSkipped (failed, then skipped)"
expect failskip "the digest says why" says failskip "why build: Probe.FailsThenSkipped failed (it failed, then skipped on its second run):"
expect failskip "with the first run's failure" says failskip "  the first run broke"
expect failskip "it is not listed among the skips" bash -c "! grep -qF 'skipped: build: Probe.FailsThenSkipped' '$work/failskip.summary'"

# ctest killed under its tests (out of memory), inside the session bus as the test command runs it:
# the tests it started have no result, and the one that runs on does not hold the stage up.
# shellcheck source=Tests/ScriptTests/RunProcesses.sh
source "$root/Tests/ScriptTests/RunProcesses.sh"
killed_started="$SECONDS"
CORVANE_PROBE_RUN="$work/killed" CTEST_STAGE_WRAPPER="$root/scripts/with-session-bus.sh" CORVANE_IN_SESSION_BUS="" \
  stage killed -R 'Orphan|KillsCtest|Probe.Passes'
killed_seconds=$((SECONDS - killed_started))
expect killed "a stage whose ctest was killed fails" test "$status" -ne 0
expect killed "without waiting for the test that runs on" test "$killed_seconds" -lt 40
expect killed "the tests it started count as failed, a test that passed as passed" says killed "1 passed, 2 failed, 0 skipped"
expect killed "the digest gives the reason" says killed "why build: Probe.Orphan failed (no result: ctest ended with status 137):"
expect killed "for each test without a result" says killed "why build: Probe.KillsCtest failed (no result: ctest ended with status 137):"
expect killed "nothing of the run is left running" test -z "$(processes_of "$work/killed")"
expect killed "nor in its folders" test -z "$(ls -A "$work/tmp")"

wait "${beside[@]}"
cat "$work/beside-builds.log" "$work/beside-real-fuzz.log"
[ ! -e "$setup_failed" ] || exit 1

if [ -e "$broken/build" ]; then
  stepped build
  expect build "a build that fails fails its stage" test "$status" -ne 0
  expect build "the summary names the stage and those not run" says build "stage plain failed; not run: asan tsan fuzz"
  expect build "the digest says the build failed" says build "why plain: the build failed (exit status"
  expect build "and the first compiler error" bash -c "grep -qE '^  .*broken\.cpp:2:[0-9]+: error: .*undeclared_first' '$work/build.summary'"
  expect build "with the source line under it" says build "      2 |   return undeclared_first;"
  expect build "but not the second" bash -c "! grep -qF 'undeclared_second' '$work/build.summary'"
  expect build "it counts as a failure" says build "0 passed, 1 failed, 0 skipped"
  if [ "${#generator[@]}" -gt 0 ]; then
    expect build "and names the failed target" says build "  failed: target broken-probe, CMakeFiles/broken-probe.dir/broken.cpp.o"
  fi
fi

stepped fuzzers
fuzz_seconds="$(cat "$work/fuzzers.seconds" 2>/dev/null || echo none)"
expect fuzzers "a fuzzer with a finding fails the stage" test "$status" -ne 0
expect fuzzers "a clean fuzzer passes, with its seeds and a limit on each input" grep -qxF -- '-- fuzz-Clean: 1s, no finding' "$work/fuzzers.log"
expect fuzzers "the fuzzers count as tests" says fuzzers "1 passed, 3 failed, 0 skipped"
# Stopped at its cap (13 s), not left to sleep its 300 s: the bound leaves room for a loaded machine.
expect fuzzers "a hanging fuzzer is stopped at the wall-clock cap" test "$fuzz_seconds" -lt 150
expect fuzzers "and named" says fuzzers "why fuzz: fuzz-Hangs failed (it ran past the wall-clock cap of 13s and was stopped):"
expect fuzzers "a fuzzer without seeds is named" says fuzzers "no seed inputs: fuzz-GoesOn (no folder $fuzz/Corpus/GoesOn): it ran from nothing"
expect fuzzers "but not one whose seed folder is empty" bash -c "! grep -qF 'no seed inputs: fuzz-Crashes' '$work/fuzzers.summary'"
expect fuzzers "the last stage's failure names it" says fuzzers "stage fuzz failed"
expect fuzzers "a fuzzer that went on after undefined behaviour fails" says fuzzers "why fuzz: fuzz-GoesOn failed (it ended with status 0, but its log holds a finding):"
expect fuzzers "with its report's first lines" says fuzzers "  /src/Decode.cpp:41:17: runtime error: signed integer overflow"
expect fuzzers "the summary names its report" says fuzzers "sanitizer report (fails its stage whatever a second run did): fuzz: fuzz-GoesOn: /src/Decode.cpp:41:17: runtime error"
expect fuzzers "a crashing fuzzer is named" says fuzzers "why fuzz: fuzz-Crashes failed (it ended with status 1):"
expect fuzzers "with its report's first line" says fuzzers "  ==4==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1"
expect fuzzers "its input is kept in the findings folder, which the summary names" says fuzzers "  its input: $fuzz/findings/fuzz-Crashes/crash-0badc0de"
expect fuzzers "so is its log" test -s "$fuzz/findings/fuzz-Crashes/fuzz-Crashes.log"
expect fuzzers "the summary names the folder" says fuzzers "fuzz: the failing fuzzers' inputs and logs are kept in $fuzz/findings"
expect fuzzers "nothing is written where the command was started" test -z "$(ls -A "$work/cwd")"
expect fuzzers "a passing fuzzer leaves nothing in the findings" test ! -e "$fuzz/findings/fuzz-Clean"

stepped nofolder
expect nofolder "no fuzz build folder fails the stage" test "$status" -ne 0
expect nofolder "and says so" says nofolder "fuzz: no fuzz targets were built in $work/no-fuzz-build/Fuzz; they were expected there"
stepped nofuzzers
expect nofuzzers "a fuzz build folder without fuzzers fails the stage" test "$status" -ne 0
expect nofuzzers "and says so" says nofuzzers "fuzz: no fuzz targets were built in $work/empty-fuzz-build/Fuzz; they were expected there"

stepped passed
expect passed "a command whose stages all passed says so" says passed "all stages passed: plain fuzz"

if [ -e "$real/Fuzz" ]; then
  stepped realfuzz
  expect realfuzz "undefined behaviour fails the stage" test "$status" -ne 0
  expect realfuzz "it stops the fuzzer: a non-zero status" says realfuzz "why fuzz: fuzz-Overflow failed (it ended with status "
  expect realfuzz "and not one of 0" bash -c "! grep -qF 'ended with status 0' '$work/realfuzz.summary'"
  expect realfuzz "the report's first line is shown" says realfuzz "runtime error: signed integer overflow"
  expect realfuzz "the input is kept" says realfuzz "  its input: $real/findings/fuzz-Overflow/crash-"
  expect realfuzz "a hang is named" says realfuzz "why fuzz: fuzz-Hang failed (it hangs: an input ran past the limit of 8s):"
  expect realfuzz "with libFuzzer's report" says realfuzz "ERROR: libFuzzer: timeout after "
  expect realfuzz "and its input kept" says realfuzz "  its input: $real/findings/fuzz-Hang/timeout-"
  expect realfuzz "nothing is written where the command was started" test -z "$(ls -A "$work/cwd")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "the stage logic failed, counted and named every case as it should"
