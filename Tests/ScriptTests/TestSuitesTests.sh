#!/usr/bin/env bash
# Runs cmake/CorvaneTestSuites.cmake on a stand-in test program whose case listing holds what
# GoogleTest prints: gtest_main's own line, parameterised and typed suites, and parameters printed with
# an unclosed bracket, a semicolon and angle brackets. ctest must then find one test per suite, each
# running its suite's filter with the labels and time limit given, and none of the listing's other
# lines; and a program whose listing fails fails the step, leaving no file behind. ctest's reading of
# a folder lists a program again where its list is missing or older, and names one that is not built
# or whose listing fails.
#   TestSuitesTests.sh SOURCE-FOLDER
# Exits 77 (a skip) without cmake or ctest.
set -uo pipefail
root="$(cd "${1:?usage: TestSuitesTests.sh SOURCE-FOLDER}" && pwd)"
if ! command -v cmake >/dev/null || ! command -v ctest >/dev/null; then echo "no cmake or ctest on PATH"; exit 77; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
cat >"$work/program" <<'SCRIPT'
#!/bin/sh
[ "$1" = --gtest_list_tests ] || { echo "ran with $*"; exit 0; }
cat <<'LIST'
Running main() from ./googletest/src/gtest_main.cc
Plain.
  First
  Second
Table/Decode.
  Refuses/0  # GetParam() = [{"id":"0123456789abcdef...
  Refuses/1  # GetParam() = "a;b"
Typed/0.  # TypeParam = int
  Works
Stores/Contract.
  Claims/File  # GetParam() = 40-byte object <BB-F0 CB-66>
LIST
SCRIPT
chmod +x "$work/program"
failures=0
expect() {  # expect DESCRIPTION CONDITION...
  local description="$1"; shift
  if ! "$@"; then echo "$description"; failures=$((failures + 1)); fi
}
suites() {
  cmake -D "TEST_EXECUTABLE=$1" -D "CTEST_FILE=$work/build/suites.cmake" -D "TEST_WORKING_DIRECTORY=$work" \
    -D TEST_LABELS=ProbeTests,long -D TEST_TIMEOUT=300 -P "$root/cmake/CorvaneTestSuites.cmake" >"$work/step.log" 2>&1
}

suites "$work/program"
expect "the step succeeds" test "$?" -eq 0
echo 'include(suites.cmake)' >"$work/build/CTestTestfile.cmake"
(cd "$work/build" && ctest -N) >"$work/names" 2>&1
listed="$(sed -n 's/^ *Test *#[0-9]*: //p' "$work/names" | tr '\n' ' ')"
expect "one test per suite, and nothing else (found: $listed)" test "$listed" = "Plain.* Table/Decode.* Typed/0.* Stores/Contract.* "
(cd "$work/build" && ctest -R '^Stores/Contract' -V) >"$work/run" 2>&1
expect "a suite's test runs its filter" grep -qF "ran with --gtest_filter=Stores/Contract.*" "$work/run"
(cd "$work/build" && ctest -L '^long$' -N) >"$work/labelled" 2>&1
expect "each carries the labels given" grep -qF "Total Tests: 4" "$work/labelled"
(cd "$work/build" && ctest --show-only=json-v1) >"$work/json" 2>&1
expect "and the time limit" grep -q '"value" : 300' "$work/json"

printf '#!/bin/sh\necho "cannot start"; exit 3\n' >"$work/broken"
chmod +x "$work/broken"
suites "$work/broken"
expect "a program whose listing fails fails the step" test "$?" -ne 0
expect "and the step says why" grep -qF "cannot start" "$work/step.log"
expect "leaving no list of an earlier build" test ! -e "$work/build/suites.cmake"

# ctest reads the list through the folder's include file, which lists again where the build did not:
# a build stopped after the link and before its listing step leaves the program and no list.
mkdir -p "$work/folder"
printf '#!/bin/sh\n[ -e "%s/fails" ] && exit 3\ncat "%s/listing"\n' "$work" "$work" >"$work/staged"
cat >"$work/folder/include.cmake" <<INCLUDE
set(TEST_NAME ProbeTests)
set(TEST_EXECUTABLE [==[$work/folder/program]==])
set(CTEST_FILE [==[$work/folder/suites.cmake]==])
set(TEST_WORKING_DIRECTORY [==[$work]==])
set(TEST_LABELS ProbeTests)
set(TEST_TIMEOUT 300)
set(CORVANE_CMAKE [==[$(command -v cmake)]==])
include([==[$root/cmake/CorvaneTestSuitesInclude.cmake]==])
INCLUDE
echo 'include(include.cmake)' >"$work/folder/CTestTestfile.cmake"
names() { (cd "$work/folder" && ctest -N) 2>&1 | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' '; }
expect "before the program is built, one test says so (found: $(names))" test "$(names)" = "ProbeTests_NOT_BUILT "
printf 'Plain.\n  First\n' >"$work/listing"
cp "$work/staged" "$work/folder/program" && chmod +x "$work/folder/program"
expect "a program without its list is listed when ctest reads the folder (found: $(names))" test "$(names)" = "Plain.* "
printf 'Plain.\n  First\nLater.\n  Added\n' >"$work/listing"
expect "a list newer than the program is read as it stands (found: $(names))" test "$(names)" = "Plain.* "
touch -d '+2 seconds' "$work/folder/program"
expect "a program newer than its list is listed again (found: $(names))" test "$(names)" = "Plain.* Later.* "
touch "$work/fails"
touch -d '+4 seconds' "$work/folder/program"
expect "a program whose listing fails leaves one test that says so (found: $(names))" test "$(names)" = "ProbeTests_NOT_LISTED "

[ "$failures" -eq 0 ] || exit 1
echo "each suite of a test program is one test"
