#!/usr/bin/env bash
# Runs the test command (scripts/test.sh, with its stage scripts and the session bus) in a small
# checkout of its own, whose plain build is a ctest project with a quick test and a slow one and whose
# next stage's build runs until it is stopped, and interrupts it while the slow test runs: with Ctrl-C
# (SIGINT to the command's process group), with Ctrl-C where the command's output goes through a
# `| tee` that the Ctrl-C ends too, with SIGHUP to its group (its terminal closed), with SIGTERM to the
# command alone, and with SIGTERM to the command and its own subshells at once (as `pkill -f scripts/test.sh` sends it, where the subshell
# that runs the builds ahead dies before the command's trap can ask it to stop them); and, beside
# those, with SIGTERM while a slow fuzzer runs and while a stage's own build runs in the foreground,
# to the command alone and to it and its subshells. Each run must end soon with 128 + the signal's number and say
# which stage was interrupted and which were not run; a test run must count the slow test as
# interrupted and never as passed, never run it a second time, and print nothing of ctest's after its
# summary; and once ended each must leave nothing: no process (ctest, its tests, the session bus
# and its keyring, the build ahead, the fuzzer) and nothing in its temporary folder or its home.
# The fuzzers that start beside the ASan stage's real-assistant tests, in a checkout whose ASan build
# is a ctest project of its own: they start while those tests run, at the lowest priority, and the
# fuzz stage reports them; where those tests fail, or the command is stopped while both run, the
# fuzzers are stopped with it, the stage is named as failed or interrupted and the fuzz stage as not
# run, and nothing is left.
#   InterruptedRunTests.sh SOURCE-FOLDER
# Exits 77 (a skip) without cmake or ctest.
set -uo pipefail
root="$(cd "${1:?usage: InterruptedRunTests.sh SOURCE-FOLDER}" && pwd)"
if ! command -v cmake >/dev/null || ! command -v ctest >/dev/null; then echo "no cmake or ctest on PATH"; exit 77; fi
work="$(mktemp -d)"
# The processes of a run: each carries its checkout in its environment.
# shellcheck source=Tests/ScriptTests/RunProcesses.sh
source "$root/Tests/ScriptTests/RunProcesses.sh"
leave_nothing() {
  local checkout pids
  for checkout in "$work"/*/; do
    pids="$(processes_of "${checkout%/}")"
    # shellcheck disable=SC2086  # the processes are words
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  done
  rm -rf "$work"
}
trap leave_nothing EXIT

# A checkout with the command's own scripts, no packages to install, and builds of its own: the plain
# build configures the probe project; any other build runs until it is stopped.
checkout() {
  local checkout="$work/$1"
  mkdir -p "$checkout/scripts" "$checkout/probe" "$checkout/tmp" "$checkout/home"
  cp "$root/scripts/test.sh" "$root/scripts/ctest-stage.sh" "$root/scripts/stage-builds.sh" \
    "$root/scripts/with-session-bus.sh" "$checkout/scripts/"
  echo 'exit 0' >"$checkout/scripts/install-deps.sh"
  cat >"$checkout/scripts/build.sh" <<'SCRIPT'
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A checkout for the fuzzers ahead: its ASan build is the ahead probe, its fuzzer the one it was given.
if [ -e "$root/ahead" ]; then
  case "$1" in
    asan) cmake -S "$root/ahead" -B "$root/build/asan" ;;
    fuzz) mkdir -p "$root/build/fuzz/Fuzz" && cp "$root/fuzzer" "$root/build/fuzz/Fuzz/fuzz-Ahead" ;;
  esac
  exit
fi
case "$1" in
  plain) cmake -S "$root/probe" -B "$root/build/plain" ;;
  fuzz)
    mkdir -p "$root/build/fuzz/Fuzz" "$root/Fuzz/Corpus/Slow"
    printf '#!/bin/sh\n: >"$(dirname "$0")/../../../fuzz.started"\nexec sleep 1800\n' >"$root/build/fuzz/Fuzz/fuzz-Slow"
    chmod +x "$root/build/fuzz/Fuzz/fuzz-Slow" ;;
  *) echo "building $1"; sleep 1800 ;;
esac
SCRIPT
  cat >"$checkout/probe/slow.sh" <<'SCRIPT'
# Says that it runs, with a temporary file of its own that it never gets to remove, then waits on a
# child of its own.
mktemp "${TMPDIR:-/tmp}/slow-test-XXXXXX" >/dev/null
: >"$1"
sleep 1800 &
wait
SCRIPT
  cat >"$checkout/probe/CMakeLists.txt" <<'SCRIPT'
cmake_minimum_required(VERSION 3.20)
project(probe NONE)
enable_testing()
add_test(NAME Probe.Quick COMMAND true)
add_test(NAME Probe.Slow COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/slow.sh" "${CMAKE_CURRENT_SOURCE_DIR}/slow.started")
set_tests_properties(Probe.Slow PROPERTIES DEPENDS Probe.Quick)
SCRIPT
}

# A checkout whose ASan stage runs a quick test, then a real-assistant test (the script TEST, given the
# checkout), and whose fuzz build is the one fuzzer FUZZER (a script, given the checkout).
checkout_ahead() {  # checkout_ahead CHECKOUT TEST FUZZER
  local checkout="$work/$1"
  checkout "$1"
  mkdir -p "$checkout/ahead" "$checkout/Fuzz/Corpus/Ahead"
  printf '#!/bin/sh\ncheckout=%s\n%s\n' "$checkout" "$3" >"$checkout/fuzzer"
  chmod +x "$checkout/fuzzer"
  printf 'checkout=%s\n%s\n' "$checkout" "$2" >"$checkout/ahead/real.sh"
  # The quick test ends once the fuzz build that runs ahead is done: the fuzzers start only then.
  cat >"$checkout/ahead/quick.sh" <<'SCRIPT'
for _ in $(seq 6000); do
  for done_file in "$1"/tmp/tmp.*/builds/fuzz.status; do [ -e "$done_file" ] && exit 0; done
  sleep 0.1
done
exit 1
SCRIPT
  cat >"$checkout/ahead/CMakeLists.txt" <<SCRIPT
cmake_minimum_required(VERSION 3.20)
project(ahead NONE)
enable_testing()
add_test(NAME Probe.Quick COMMAND sh "\${CMAKE_CURRENT_SOURCE_DIR}/quick.sh" "$checkout")
add_test(NAME RealAssistantRoadTest.Ahead COMMAND sh "\${CMAKE_CURRENT_SOURCE_DIR}/real.sh")
SCRIPT
}
# The real-assistant test waits (at most 600 s: the builds ahead run at the lowest priority, and a busy
# machine leaves them little) for the fuzzer to start, and then ends as it is told.
# shellcheck disable=SC2016  # the test's own script
waits_for_the_fuzzer='for _ in $(seq 6000); do [ -e "$checkout/fuzz.started" ] && break; sleep 0.1; done
[ -e "$checkout/fuzz.started" ] || exit 1'

# Starts the command in a checkout, as a terminal starts it: in a process group of its own, where
# Ctrl-C would reach it.
start() {  # start CHECKOUT STAGES
  local checkout="$work/$1"
  set -m
  env -u CORVANE_IN_SESSION_BUS TMPDIR="$checkout/tmp" HOME="$checkout/home" CORVANE_TEST_STAGES="$2" \
    CORVANE_PROBE_RUN="$checkout" bash "$checkout/scripts/test.sh" >"$checkout/output" 2>&1 &
  echo "$!" >"$checkout/pid"
  set +m
}
# Starts it as `bash scripts/test.sh 2>&1 | tee output` in a terminal: the command and its reader in one
# process group, which a Ctrl-C reaches as a whole. The command's status goes to a file. The pipeline
# runs in a shell of its own, started as a job: a subshell of this script would keep for its children
# a Ctrl-C that this script ignores (as it does under ctest, which runs in the background).
start_piped() {  # start_piped CHECKOUT STAGES
  local checkout="$work/$1"
  set -m
  # shellcheck disable=SC2016  # the pipeline's own shell expands them
  env -u CORVANE_IN_SESSION_BUS TMPDIR="$checkout/tmp" HOME="$checkout/home" CORVANE_TEST_STAGES="$2" \
    CORVANE_PROBE_RUN="$checkout" bash -c '(bash "$1/scripts/test.sh" 2>&1; echo "$?" >"$1/own-status") |
      tee "$1/output" >/dev/null' piped "$checkout" &
  echo "$!" >"$checkout/pid"
  set +m
}
# Waits (at most SECONDS) until a file exists, or a process has ended.
until_there() {
  local waited=0
  until [ -e "$1" ] || [ "$waited" -ge $(($2 * 10)) ]; do sleep 0.1; waited=$((waited + 1)); done
  [ -e "$1" ]
}
until_ended() {
  local waited=0
  while kill -0 "$1" 2>/dev/null && [ "$waited" -lt $(($2 * 10)) ]; do sleep 0.1; waited=$((waited + 1)); done
  ! kill -0 "$1" 2>/dev/null
}

failures=0
expect() {  # expect CASE DESCRIPTION CONDITION...
  local name="$1" description="$2"; shift 2
  if ! "$@"; then
    echo "$name: $description"
    sed 's/^/  | /' "$work/$name/output"
    failures=$((failures + 1))
  fi
}
says() { grep -qxF -- "$2" "$work/$1/output"; }
# After the closing line, only the summary: none of ctest's lines.
summary_last() {
  awk '/^interrupted during / { closed = 1; next }
       closed && (/^ *(Start +[0-9]+|[0-9]+\/[0-9]+ Test|Test +#)/ || /tests passed/ || /^Total Test time/) { late = 1 }
       END { exit !(closed && !late) }' "$work/$1/output"
}

checkout int
# Three runs through a pipe: its command was seen to keep running after the Ctrl-C about one time in
# three, as bash's clean-up waited on the reader that the same Ctrl-C had ended.
piped="piped-1 piped-2 piped-3"
for name in $piped; do checkout "$name"; done
checkout hup
checkout term
checkout fuzz
checkout build
checkout all
checkout all-build
# The fuzzer says that it started and at which priority.
# shellcheck disable=SC2016  # the fuzzer's own script
fuzzer_starts='ps -o ni= -p $$ | tr -d " " >"$checkout/fuzz.nice"; : >"$checkout/fuzz.started"'
checkout_ahead ahead "$waits_for_the_fuzzer" "$fuzzer_starts; sleep 1"
checkout_ahead ahead-failed "$waits_for_the_fuzzer
exit 1" "$fuzzer_starts; exec sleep 1800"
checkout_ahead ahead-term "$waits_for_the_fuzzer
: >\"\$checkout/slow.started\"; exec sleep 1800" "$fuzzer_starts; exec sleep 1800"
start ahead "asan fuzz"
start ahead-failed "asan fuzz"
start ahead-term "asan fuzz"
start int "plain asan"
for name in $piped; do start_piped "$name" "plain asan"; done
start hup "plain asan"
start term "plain asan"
start all "plain asan"
# The first stage's build is the command's own, in the foreground.
start build "asan"
start all-build "asan"
# The command of a checkout and its subshells: the processes that run its script.
shells_of() {
  local pid
  for pid in $(processes_of "$work/$1"); do
    [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" = "bash $work/$1/scripts/test.sh " ] && echo "$pid"
  done
}
# Every run is interrupted at once, once each is where it is to be interrupted: its slow test runs and
# the builds ahead have started beside it (a run interrupted as its builds ahead start is another
# road, not this test's).
ready_or_fail() {  # ready_or_fail NAME FILE WHAT
  until_there "$2" 300 || { echo "$1: $3"; cat "$work/$1/output"; exit 1; }
}
for name in int $piped hup term all; do
  ready_or_fail "$name" "$work/$name/probe/slow.started" "the slow test never started"
done
ready_or_fail ahead-term "$work/ahead-term/slow.started" "the real-assistant test never saw the fuzzer"
for name in build all-build; do
  waited=0
  until grep -qx "building asan" "$work/$name/output" 2>/dev/null || [ "$waited" -ge 3000 ]; do sleep 0.1; waited=$((waited + 1)); done
  grep -qx "building asan" "$work/$name/output" || { echo "$name: the build never started"; cat "$work/$name/output"; exit 1; }
done
# The command and its subshells: the builds ahead's (every plain run's) or the stage's own build's
# (all-build).
for name in int $piped hup term all all-build; do
  waited=0
  until [ "$(shells_of "$name" | wc -l)" -ge 2 ] || [ "$waited" -ge 3000 ]; do sleep 0.1; waited=$((waited + 1)); done
  [ "$(shells_of "$name" | wc -l)" -ge 2 ] || { echo "$name: the command has no subshell"; cat "$work/$name/output"; exit 1; }
done
# The fuzz run last, once the others are ready: its fuzzer is stopped at the fuzz stage's cap (70 s),
# and the others may take longer than that to get ready on a busy machine.
start fuzz "fuzz"
ready_or_fail fuzz "$work/fuzz/fuzz.started" "the fuzzer never started"
kill -INT -- "-$(cat "$work/int/pid")"
for name in $piped; do kill -INT -- "-$(cat "$work/$name/pid")"; done
kill -HUP -- "-$(cat "$work/hup/pid")"
kill -TERM "$(cat "$work/term/pid")"
# shellcheck disable=SC2046  # the processes are words
kill -TERM $(shells_of all) $(shells_of all-build)
kill -TERM "$(cat "$work/fuzz/pid")"
kill -TERM "$(cat "$work/ahead-term/pid")"
kill -TERM "$(cat "$work/build/pid")"
echo "$SECONDS" >"$work/build/signalled"
echo "$SECONDS" >"$work/all-build/signalled"
# The builds first: how long each took to end is read as it ends, not after the others were waited for.
for name in build all-build int $piped hup term all fuzz ahead ahead-failed ahead-term; do
  pid="$(cat "$work/$name/pid")"
  if until_ended "$pid" 240; then wait "$pid"; echo "$?" >"$work/$name/status"; else echo "still running" >"$work/$name/status"; fi
  case "$name" in build|all-build) echo $((SECONDS - $(cat "$work/$name/signalled"))) >"$work/$name/took" ;; esac
done

for name in int hup term all; do
  case "$name" in int) signal=INT status=130 ;; hup) signal=HUP status=129 ;; term|all) signal=TERM status=143 ;; esac
  expect "$name" "SIG$signal ends the command with status $status" test "$(cat "$work/$name/status")" = "$status"
  expect "$name" "it says which stage was interrupted and which were not run" says "$name" "interrupted during plain; not run: asan"
  expect "$name" "it never says that the stages passed" bash -c "! grep -q 'all stages passed' '$work/$name/output'"
  expect "$name" "the slow test is named as interrupted" says "$name" "interrupted, no result: plain: Probe.Slow"
  expect "$name" "and counted so, the quick one as passed" says "$name" "1 passed, 0 failed, 0 skipped, 1 interrupted"
  expect "$name" "the interrupted test is not run again" test "$(grep -cE '^ *Start +[0-9]+: Probe\.Slow$' "$work/$name/output")" = 1
  expect "$name" "nothing of ctest's is printed after the summary" summary_last "$name"
done
# Its reader gone, what the command says is lost; it stops all the same, and as interrupted.
for name in $piped; do
  expect "$name" "Ctrl-C through a pipe ends the command (and its reader) with status 130" \
    test "$(cat "$work/$name/own-status" 2>/dev/null)" = 130
done
expect fuzz "SIGTERM during the fuzz stage ends the command with status 143" test "$(cat "$work/fuzz/status")" = 143
expect fuzz "it says that the fuzz stage was interrupted" says fuzz "interrupted during fuzz"
expect fuzz "and no findings folder is left" test ! -e "$work/fuzz/build/fuzz/findings"
for name in build all-build; do
  expect "$name" "SIGTERM during a stage's own build ends the command with status 143" test "$(cat "$work/$name/status")" = 143
  # The build would run on for half an hour: the command ends it instead of waiting for it.
  expect "$name" "long before the build would end" test "$(cat "$work/$name/took")" -le 240
  expect "$name" "it says that the stage was interrupted" says "$name" "interrupted during asan"
done
expect ahead "fuzzers that ran beside the real-assistant tests pass the run" test "$(cat "$work/ahead/status")" = 0
expect ahead "it says that every stage passed" says ahead "all stages passed: asan fuzz"
expect ahead "and that the fuzzers started beside the ASan stage's tests" \
  says ahead "== the fuzzers started beside the asan stage's tests, at the lowest priority"
expect ahead "the fuzzer ran at the lowest priority" test "$(cat "$work/ahead/fuzz.nice" 2>/dev/null)" = 19
expect ahead "the fuzz stage reports it" grep -q -- '^-- fuzz-Ahead: [0-9]*s, no finding$' "$work/ahead/output"
# How long the fuzzer took is the machine's business: at the lowest priority beside busy tests on two
# cores its one second of sleep has taken 17. The line says that its build was ready and where it ran.
expect ahead "its time says where its fuzzers ran" \
  grep -Eq '^time: fuzz: 0m0[0-9]s for its build, [0-9]+m[0-9]{2}s testing \(its fuzzers ran beside the tests of a stage before it\)$' \
  "$work/ahead/output"
expect ahead-failed "a failing real-assistant test fails the command" test "$(cat "$work/ahead-failed/status")" -ne 0
expect ahead-failed "it names the failed stage, and the fuzz stage as not run" \
  says ahead-failed "stage asan failed; not run: fuzz"
expect ahead-term "SIGTERM while the fuzzers run beside the tests ends the command with status 143" \
  test "$(cat "$work/ahead-term/status")" = 143
expect ahead-term "it says that the ASan stage was interrupted and the fuzz stage not run" \
  says ahead-term "interrupted during asan; not run: fuzz"
for name in ahead ahead-failed ahead-term; do
  expect "$name" "and no findings folder is left" test ! -e "$work/$name/build/fuzz/findings"
done
# What a run left would outlive this test by far: the slow test's child, the fuzzers and the builds
# ahead wait half an hour, until this test's end kills them. What the run stopped may take a while to
# end on a busy machine: each run is waited for until nothing of it is left, two minutes at most.
for name in int $piped hup term all fuzz build all-build ahead ahead-failed ahead-term; do
  waited=0
  until [ -z "$(processes_of "$work/$name")" ] || [ "$waited" -ge 1200 ]; do sleep 0.1; waited=$((waited + 1)); done
  left="$(processes_of "$work/$name")"
  # shellcheck disable=SC2086  # the processes are words
  [ -z "$left" ] || ps -o pid=,ppid=,pgid=,sid=,stat=,args= -p "$(echo $left | tr ' ' ',')" >>"$work/$name/output" 2>&1
  expect "$name" "no process of the run is left" test -z "$left"
  expect "$name" "nor anything in its temporary folder" test -z "$(ls -A "$work/$name/tmp")"
  expect "$name" "nor in its home" test -z "$(ls -A "$work/$name/home")"
done

[ "$failures" -eq 0 ] || exit 1
echo "an interrupted run said so, stopped and left nothing behind"
