#!/usr/bin/env bash
# Runs the test command's stage logic (scripts/ctest-stage.sh) on a small ctest project of its own,
# whose tests behave as the suite's can go wrong: one prints a sanitizer report on its first run
# only, one fails once without a report, one is disabled, one skips and then exits with a leak
# report, one runs past its time limit and leaves a report in its folders, one fails with a message
# of several lines, and a filter that finds nothing. Each case is checked for the stage's verdict,
# its counts and what its summary names.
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
  rm -f "$project/build"/*.ran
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
    sed 's/^/  | /; s/Sanitizer/S-anitizer/g' "$work/$name.summary"
    failures=$((failures + 1))
  fi
}
says() { grep -qF -- "$2" "$work/$1.summary"; }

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

stage message -R 'FailsWithMessage'
expect message "a failure fails the stage" test "$status" -ne 0
expect message "the digest keeps the whole failure message up to its blank line" says message "  its reason: stale roster"
expect message "and not what follows it" bash -c "! grep -qF 'later output' '$work/message.summary'"

stage device -R 'DeviceReport'
expect device "a device's report fails the stage" test "$status" -ne 0
expect device "the digest keeps which process reported" says device "  a process of ana ended with a sanitizer report (asan.123):"
expect device "and the kind of error" says device "  ==123==ERROR: AddressSanitizer: heap-use-after-free"

[ "$failures" -eq 0 ] || exit 1
echo "the stage logic failed, counted and named every case as it should"
