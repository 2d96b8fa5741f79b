#!/usr/bin/env bash
# Installs what is needed, builds every variant and runs the whole test suite:
#   1. the plain build: every test;
#   2. ASan + UBSan: every test (the real assistants' road tests after all the others, by themselves);
#   3. TSan: the concurrency tests (test names containing "Concurrency");
#   4. each libFuzzer target for a short time from its seed corpus.
# CORVANE_TEST_STAGES (default "plain asan tsan fuzz") picks the stages; CORVANE_FUZZ_SECONDS
# (default 15) bounds each fuzzer. The stages stop at the first that fails, and the command ends, in
# any case, with the summary (scripts/ctest-stage.sh): the tests that needed a second run, the
# skipped ones with their reasons, the sanitizer reports, the counts, and why each failed test failed.
# Each stage's build runs, at the lowest CPU priority, while the stage before it tests
# (scripts/stage-builds.sh); a stage tests only once its own build is done.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stages="${CORVANE_TEST_STAGES:-plain asan tsan fuzz}"
fuzz_seconds="${CORVANE_FUZZ_SECONDS:-15}"
jobs="$(nproc)"
real_assistant_tests='^RealAssistantRoadTest\.'

bash "$root/scripts/install-deps.sh" test

# The end-to-end tests each run two applications, the relay double and the assistants' programs: a
# stage lets SLOTS of them run at a time (the other tests fill the remaining slots).
work="$(mktemp -d)"
CTEST_STAGE_RESOURCES="$work/resources"
end_to_end_slots() {
  printf '{"version":{"major":1,"minor":0},"local":[{"end_to_end":[{"id":"0","slots":%d}]}]}\n' "$1" \
    >"$CTEST_STAGE_RESOURCES"
}
# Twice as many tests as cores: many of them spend most of their time waiting on child processes,
# sockets and the assistants' answers. The secret-service tests need a session bus with a keyring;
# everything else ignores it.
CTEST_STAGE_JOBS="$((jobs * 2))"
CTEST_STAGE_WRAPPER="$root/scripts/with-session-bus.sh"
# shellcheck source=scripts/ctest-stage.sh
source "$root/scripts/ctest-stage.sh"
ctest_stage_begin "$work/record"
# Each stage's build runs while the stage before it tests (scripts/stage-builds.sh).
# shellcheck source=scripts/stage-builds.sh
source "$root/scripts/stage-builds.sh"
# shellcheck disable=SC2086
stage_builds_begin "$work/builds" $stages
# Whatever a stage does, the command ends with the summary: the skips and their reasons, then why
# each failed test failed.
current_stage=""
finish() {
  local status=$?
  stage_builds_stop
  if [ -n "$current_stage" ]; then
    if [ "$status" -eq 0 ]; then echo "all stages passed: $stages"; else echo "stage $current_stage failed"; fi
    ctest_stage_summary
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

for stage in $stages; do
  current_stage="$stage"
  echo "== stage: $stage"
  case "$stage" in
    plain)
      stage_build plain
      # Unsanitised, they mostly wait on each other's processes: as many at once as any tests.
      end_to_end_slots "$((jobs * 2))"
      run_ctest "$root/build/plain"
      ;;
    asan)
      stage_build asan
      # Under the sanitizers every process is busy: one end-to-end test per core.
      end_to_end_slots "$jobs"
      # The tests that drive the assistants' real programs (two terminal sessions and both devices'
      # nodes each) run after the rest, by themselves: squeezed in among every other sanitised test
      # they wait on programs that get a fraction of a core, and some of those programs keep time of
      # their own. Alone they take about a minute.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest "$root/build/asan" -E "$real_assistant_tests"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest "$root/build/asan" -R "$real_assistant_tests"
      ;;
    tsan)
      stage_build tsan
      end_to_end_slots "$jobs"
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$root/build/tsan" -R Concurrency
      ;;
    fuzz)
      stage_build fuzz
      # Each fuzzer is single-threaded and runs for its full time; they run side by side, one per core.
      fuzz_logs="$(mktemp -d)"
      run_fuzzer() {
        local fuzzer="$1" name work
        name="$(basename "$fuzzer")"
        corpus_seed="$root/Fuzz/Corpus/${name#fuzz-}"
        work="$(mktemp -d)"
        [ -d "$corpus_seed" ] && cp -r "$corpus_seed"/. "$work"/
        if "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$work" \
            >"$fuzz_logs/$name.log" 2>&1; then
          echo "-- $name: ${fuzz_seconds}s, no finding"
          rm -rf "$work"
        else
          echo "-- $name: FAILED"; tail -n 60 "$fuzz_logs/$name.log"
          rm -rf "$work"; return 1
        fi
      }
      export -f run_fuzzer
      export root fuzz_seconds fuzz_logs
      fuzz_status=0
      find "$root/build/fuzz/Fuzz" -maxdepth 1 -type f -name 'fuzz-*' -perm -u+x | sort >"$work/fuzzers"
      if [ ! -s "$work/fuzzers" ]; then
        echo "fuzz: no fuzz targets were built in $root/build/fuzz/Fuzz; they were expected there" \
          | tee -a "$ctest_stage_state/digest"
        exit 1
      fi
      xargs -r -P "$jobs" -I{} bash -c 'run_fuzzer "$1"' _ {} <"$work/fuzzers" || fuzz_status=$?
      rm -rf "$fuzz_logs"
      [ "$fuzz_status" -eq 0 ] || exit 1
      ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
