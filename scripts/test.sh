#!/usr/bin/env bash
# Installs what is needed, builds the test variants and runs the whole test suite:
#   1. ASan + UBSan: every test (the real assistants' road tests after all the others, with no other
#      test beside them);
#   2. each libFuzzer target for a short time from its seed corpus;
#   3. TSan: the concurrency tests (test names containing "Concurrency").
# The plain build's stage ("plain": every test but the end-to-end tests, unsanitised) runs only when
# asked for: every one of its tests runs in the ASan stage with every check on, and its build and run
# took a seventh of the whole command's processor time, about seven minutes on a two-core machine.
# CORVANE_TEST_STAGES (default "asan fuzz tsan") picks the stages; CORVANE_FUZZ_SECONDS
# (default 10) bounds each fuzzer. The stages stop at the first that fails, and the command ends, in
# any case, with the summary (scripts/ctest-stage.sh): which stage failed and which were not run, the
# tests that needed a second run, the skipped ones with their reasons, the sanitizer reports, the
# counts, and why each failed test, build or fuzzer failed. A failing fuzzer's input and log are kept
# in build/fuzz/findings.
# Interrupted (Ctrl-C, or SIGTERM to the command alone or to it and its subshells at once), it stops
# the tests or fuzzers that run, with everything they started, and the builds, says "interrupted
# during STAGE" and which stages were not run, and exits with 128 + the signal's number
# (scripts/ctest-stage.sh, ctest_stage_trap).
# Each stage's build runs, at the lowest CPU priority, while the stage before it tests
# (scripts/stage-builds.sh); a stage tests only once its own build is done. The fuzzers, whose build
# is then done, start beside the real assistants' tests at the lowest priority too, and the fuzz
# stage takes their results in its turn.
# Two options find the checks that pass or fail by the machine's timing; CI sets neither:
#   CORVANE_NODE_LOOK_DELAY="LEAST-MOST" (seconds, at most 60; e.g. "20-40") moves the nodes' looks
#   later: in every application the tests start, each message's next look (a retry, a look at an
#   input queued into a Codex thread) comes later by a delay drawn between the two, and each node's
#   first pass by LEAST;
#   CORVANE_TEST_BUSY_NEIGHBOUR=1 runs the tests beside a busy neighbour, one spinning process per
#   core the command may use (scripts/busy-neighbour.sh); with `taskset -c 0,1` it is two cores'.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stages="${CORVANE_TEST_STAGES:-asan fuzz tsan}"
fuzz_seconds="${CORVANE_FUZZ_SECONDS:-10}"
jobs="$(nproc)"
real_assistant_tests='^(RealAssistantRoadTest|CodexTurnEndRoadTest|ClaudeReplyRoadTest|CodexDaemonRestartRoadTest|RealAssistantSessionEndTest|CancelledToolCallRoadTest)\.'

bash "$root/scripts/install-deps.sh" test

# The end-to-end tests each run two applications, the relay double and the assistants' programs: a
# stage lets SLOTS of them run at a time (the other tests fill the remaining slots).
work="$(mktemp -d)"
CTEST_STAGE_RESOURCES="$work/resources"
end_to_end_slots() {
  printf '{"version":{"major":1,"minor":0},"local":[{"end_to_end":[{"id":"0","slots":%d}]}]}\n' "$1" \
    >"$CTEST_STAGE_RESOURCES"
}
# One per core, where a stage sets no number of its own.
end_to_end_slots "$jobs"
# Twice as many tests as cores: many of them spend most of their time waiting on child processes,
# sockets and the assistants' answers. The secret-service tests need a session bus with a keyring;
# everything else ignores it.
CTEST_STAGE_JOBS="$((jobs * 2))"
CTEST_STAGE_WRAPPER="$root/scripts/with-session-bus.sh"
CTEST_STAGE_BUSY_NEIGHBOUR="${CORVANE_TEST_BUSY_NEIGHBOUR:-}"
# shellcheck source=scripts/ctest-stage.sh
source "$root/scripts/ctest-stage.sh"
ctest_stage_begin "$work/record"
# Each stage's build runs while the stage before it tests (scripts/stage-builds.sh).
# shellcheck source=scripts/stage-builds.sh
source "$root/scripts/stage-builds.sh"
# shellcheck disable=SC2086
stage_builds_begin "$work/builds" $stages
# Whatever a stage does, and also when the command is interrupted, it ends with the summary: the skips
# and their reasons, then why each failed test failed.
current_stage=""
# Each stage's times for the summary: from its start to its build being ready, then to its end; the
# testing of a fuzz stage whose fuzzers ran beside an earlier stage, how long they ran.
stage_began=""
stage_tests_began=""
stage_note=""
record_stage_time() {
  [ -n "$stage_began" ] || return 0
  if [ -n "$stage_tests_began" ]; then
    local built=$((stage_tests_began - stage_began))
    [ "$built" -ge 0 ] || built=0
    ctest_stage_time "$current_stage" "$built" "$((SECONDS - stage_tests_began))" "$stage_note"
  else
    ctest_stage_time "$current_stage" "$((SECONDS - stage_began))"
  fi
  stage_began=""
}
finish() {
  local status=$?
  stage_builds_stop
  ctest_stage_fuzz_stop
  record_stage_time
  # shellcheck disable=SC2086  # the stages are words
  if [ -n "$current_stage" ]; then ctest_stage_close "$status" "$current_stage" $stages; fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
ctest_stage_trap

# The fuzzers run for their seconds whatever share of a core they get: where the fuzz stage comes
# after the current one and its build is done, they start now, beside the tests that leave cores
# idle, at the lowest priority (ctest_stage_fuzz_start), and the fuzz stage takes their results.
fuzz_ahead=""
fuzz_ahead_began=""
# What the fuzz stage runs: the fuzz build's fuzzers, their seeds, their seconds, where findings go.
fuzzing=("$root/build/fuzz/Fuzz" "$root/Fuzz/Corpus" "$fuzz_seconds" "$root/build/fuzz/findings")
start_fuzzers_ahead() {
  local stage place=before
  for stage in $stages; do
    if [ "$place" = after ] && [ "$stage" = fuzz ]; then place=later; break; fi
    [ "$stage" = "$current_stage" ] && place=after
  done
  [ "$place" = later ] && [ -z "$fuzz_ahead" ] || return 0
  # shellcheck disable=SC2154  # set by stage_builds_begin
  [ "$(cat "$stage_builds_folder/fuzz.status" 2>/dev/null)" = 0 ] || return 0
  fuzz_ahead_began="$SECONDS"
  if CTEST_STAGE_FUZZ_JOBS="$jobs" CTEST_STAGE_FUZZ_LOWEST=1 ctest_stage_fuzz_start "${fuzzing[@]}"; then
    fuzz_ahead=started
    echo "== the fuzzers started beside the $current_stage stage's tests, at the lowest priority"
  else
    fuzz_ahead=failed
  fi
}


for stage in $stages; do
  current_stage="$stage"
  echo "== stage: $stage"
  case "$stage" in plain|asan|tsan|fuzz) ;; *) echo "unknown stage: $stage" >&2; exit 2 ;; esac
  stage_began="$SECONDS"
  stage_tests_began=""
  stage_note=""
  stage_ready "$stage"
  stage_tests_began="$SECONDS"
  case "$stage" in
    plain)
      # The end-to-end tests run once, in the ASan stage: each starts two applications, the relay
      # double and the assistants' programs (the real ones in some), and a few dozen short runs of the
      # application's command-line modes, and those are the same code there with every check on. Run
      # here too, they took about eleven processor-minutes on a small machine, a quarter of the time
      # the whole command is given there, and checked nothing of ours that the sanitised run does not.
      run_ctest "$root/build/plain" -LE EndToEndTests
      ;;
    asan)
      # Under the sanitizers every process is busy, the tests' own too: one end-to-end test per two
      # cores (each runs two sanitised applications and their nodes), two at the least, or a small
      # machine would take hours; and beside them, one other test per two cores. Squeezed in more
      # tightly, their programs get a fraction of a core and answer past the tests' times. On two
      # cores that is three at once: the two end-to-end tests spend much of their time waiting on
      # their programs, and with only two at once every other test waited until the last end-to-end
      # test had started (about four and a half minutes of them there).
      slots="$((jobs > 4 ? (jobs + 1) / 2 : 2))"
      end_to_end_slots "$slots"
      CTEST_STAGE_JOBS="$((slots + (jobs + 1) / 2))"
      # The tests that drive the assistants' real programs (two terminal sessions and both devices'
      # nodes each) run after the rest, with no other test beside them: squeezed in among every other
      # sanitised test they wait on programs that get a fraction of a core, and some of those programs
      # keep time of their own. Alone they take about a minute.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest "$root/build/asan" -E "$real_assistant_tests"
      # Those tests leave about a third of the cores idle, waiting on the programs.
      start_fuzzers_ahead
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest "$root/build/asan" -R "$real_assistant_tests"
      ;;
    tsan)
      CTEST_STAGE_JOBS="$((jobs * 2))"
      end_to_end_slots "$jobs"
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$root/build/tsan" -R Concurrency
      ;;
    fuzz)
      case "$fuzz_ahead" in
        started)
          stage_tests_began="$fuzz_ahead_began"
          stage_note="its fuzzers ran beside the tests of a stage before it"
          fuzz_status=0
          ctest_stage_fuzz_finish || fuzz_status=$?
          stage_tests_began=$((SECONDS - ctest_stage_fuzz_ran))
          [ "$fuzz_status" -eq 0 ] || exit "$fuzz_status" ;;
        # No fuzzers were found when they were to start: the record says so.
        failed) false ;;
        *) CTEST_STAGE_FUZZ_JOBS="$jobs" ctest_stage_fuzz "${fuzzing[@]}" ;;
      esac
      ;;
  esac
  record_stage_time
done
