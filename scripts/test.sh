#!/usr/bin/env bash
# Installs what is needed, builds every variant and runs the whole test suite:
#   1. the plain build: every test;
#   2. ASan + UBSan: every test (the real assistants' road tests after all the others, by themselves);
#   3. TSan: the concurrency tests (test names containing "Concurrency");
#   4. each libFuzzer target for a short time from its seed corpus.
# CORVANE_TEST_STAGES (default "plain asan tsan fuzz") picks the stages; CORVANE_FUZZ_SECONDS
# (default 15) bounds each fuzzer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stages="${CORVANE_TEST_STAGES:-plain asan tsan fuzz}"
fuzz_seconds="${CORVANE_FUZZ_SECONDS:-15}"
jobs="$(nproc)"
real_assistant_tests='^RealAssistantRoadTest\.'

bash "$root/scripts/install-deps.sh" test

# The secret-service tests need a session bus with a keyring; everything else ignores it.
summary="$(mktemp)"
reruns="$(mktemp)"
skips="$(mktemp)"
# The end-to-end tests each run two applications, the relay double and the assistants' programs: a
# stage lets SLOTS of them run at a time (the other tests fill the remaining slots).
resources="$(mktemp)"
trap 'rm -f "$summary" "$reruns" "$skips" "$resources"' EXIT
end_to_end_slots() {
  printf '{"version":{"major":1,"minor":0},"local":[{"end_to_end":[{"id":"0","slots":%d}]}]}\n' "$1" \
    >"$resources"
}
run_ctest() {
  local dir="$1"; shift
  local log
  log="$(mktemp)"
  local status=0
  # A test that fails is run once more before the stage fails, so that one unlucky schedule cannot
  # hide the rest of the run; but a test that needed a second run is named below, because a test
  # that flakes is a fault to find (a race in the code or in the test). A real fault fails both runs.
  # Twice as many tests as cores: many of them spend most of their time waiting on child processes,
  # sockets and the assistants' answers.
  (cd "$dir" && bash "$root/scripts/with-session-bus.sh" ctest --output-on-failure -j "$((jobs * 2))" \
      --resource-spec-file "$resources" --repeat until-pass:2 "$@") 2>&1 \
    | tee "$log" || status=$?
  # "N% tests passed, F tests failed out of T" -> failed and total counts for the closing line.
  local counts
  counts="$(sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$log")"
  # ctest counts a skipped test (GTEST_SKIP, or a script's exit 77) among the passed and lists it
  # under "The following tests did not run:"; its reason is in the test's output, which ctest keeps
  # in Testing/Temporary/LastTest.log: for GTEST_SKIP the lines between "<file>:<line>: Skipped" and
  # "[  SKIPPED ]", otherwise the output's last line.
  awk -v stage="$(basename "$dir")" '
    FILENAME != "-" && /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
                                                   inside = 0; skipping = 0; marked = 0; reason = ""; last = ""; next }
    FILENAME != "-" && /^Output:$/ { inside = 1; next }
    FILENAME != "-" && inside && /^<end of output>$/ { inside = 0
                                                   said[name] = (marked ? reason : last); next }
    FILENAME != "-" && inside && /: Skipped$/ { skipping = 1; marked = 1; next }
    FILENAME != "-" && inside && /^\[  SKIPPED \]/ { skipping = 0; next }
    FILENAME != "-" && inside { if (skipping) { if ($0 != "") reason = reason (reason == "" ? "" : " ") $0 }
                                else if ($0 !~ /^-+$/ && $0 != "") last = $0; next }
    FILENAME == "-" && /^The following tests did not run:/ { listing = 1; next }
    FILENAME == "-" && listing && /^[ \t]+[0-9]+ - / { entry = $0; sub(/^[ \t]+[0-9]+ - /, "", entry)
                                                      kind = entry; sub(/.* \(/, "", kind); sub(/\)$/, "", kind)
                                                      sub(/ \([^()]*\)$/, "", entry); skipped[++count] = entry; how[entry] = kind; next }
    FILENAME == "-" && listing { listing = 0 }
    END { for (i = 1; i <= count; ++i) {
            why = (how[skipped[i]] == "Skipped" ? said[skipped[i]] : how[skipped[i]])
            print stage ": " skipped[i] ": " (why == "" ? "no reason given" : why) } }
  ' "$dir/Testing/Temporary/LastTest.log" - <"$log" 2>/dev/null >"$log.skips" || true
  echo "$counts $(wc -l <"$log.skips" | tr -d ' ')" >>"$summary"
  cat "$log.skips" >>"$skips"
  # ctest prints "Start <number>: <name>" for every run of a test: a number started twice needed a
  # second run. Names in the closing "The following tests FAILED:" list failed that one too.
  awk -v stage="$(basename "$dir")" '
    /^ *Start +[0-9]+: / { name = $0; sub(/^ *Start +[0-9]+: /, "", name)
                           number = $0; sub(/^ *Start +/, "", number); sub(/:.*/, "", number)
                           # By number: parameterised tests can share a displayed name.
                           if (++starts[number] == 2) order[++count] = name; next }
    /^The following tests FAILED:/ { listing = 1; next }
    listing && /^[ \t]+[0-9]+ - / { name = $0; sub(/^[ \t]+[0-9]+ - /, "", name); sub(/ \([^()]*\)$/, "", name)
                                    failed[name] = 1; next }
    listing { listing = 0 }
    END { for (i = 1; i <= count; ++i)
            print stage ": " order[i] (failed[order[i]] ? " (failed again)" : " (passed the second time)") }
  ' "$log" >"$log.reruns"
  cat "$log.reruns" >>"$reruns"
  # A failing stage ends the command here: name its reruns now.
  [ "$status" -eq 0 ] || sed 's/^/needed a second run: /' "$log.reruns"
  # And last, where a short tail of the log is all a reader may see: why each failed test failed,
  # its failure lines (GoogleTest's "Failure" or an exception) and the two lines after each.
  [ "$status" -eq 0 ] || awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
                                  digest = ""; after = 0; next }
    /^<end of output>$/ { after = 0; next }
    /^Test Failed/ { if (!(name in failed)) order[++count] = name; failed[name] = digest; next }
    /: Failure$/ || /C\+\+ exception/ { after = 3 }
    after > 0 { digest = digest "  " substr($0, 1, 300) "\n"; --after }
    END { shown = 0
          for (i = 1; i <= count && shown < 24; ++i) {
            print "why " order[i] " failed:"; ++shown
            n = split(failed[order[i]], lines, "\n")
            for (j = 1; j < n && shown < 24; ++j) { print lines[j]; ++shown } } }
  ' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
  rm -f "$log" "$log.reruns" "$log.skips"
  return "$status"
}

for stage in $stages; do
  echo "== stage: $stage"
  case "$stage" in
    plain)
      bash "$root/scripts/build.sh" plain
      # Unsanitised, they mostly wait on each other's processes: as many at once as any tests.
      end_to_end_slots "$((jobs * 2))"
      run_ctest "$root/build/plain"
      ;;
    asan)
      bash "$root/scripts/build.sh" asan
      # Under the sanitizers every process is busy: one end-to-end test per core.
      end_to_end_slots "$jobs"
      # The tests that drive the assistants' real programs (two terminal sessions and both devices'
      # nodes each) run after the rest, by themselves: squeezed in among every other sanitised test
      # they wait on programs that get a fraction of a core, and some of those programs keep time of
      # their own. Alone they take about a minute.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest "$root/build/asan" -E "$real_assistant_tests"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest "$root/build/asan" -R "$real_assistant_tests" --no-tests=ignore
      ;;
    tsan)
      # Only the test folders that hold concurrency tests are built under TSan: the others never run.
      tsan_targets="$(grep -l 'Concurrency' "$root"/Tests/*Tests/*.cpp 2>/dev/null \
        | xargs -r -n1 dirname | xargs -r -n1 basename | sort -u | tr '\n' ' ')"
      CORVANE_BUILD_TARGETS="${tsan_targets:-corvane-probe}" bash "$root/scripts/build.sh" tsan
      end_to_end_slots "$jobs"
      # ctest exits non-zero when a filter matches nothing; treat that as "no concurrency tests yet".
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run_ctest "$root/build/tsan" -R Concurrency --no-tests=ignore
      ;;
    fuzz)
      CORVANE_BUILD_TARGETS=corvane-fuzzers bash "$root/scripts/build.sh" fuzz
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
      find "$root/build/fuzz/Fuzz" -maxdepth 1 -type f -name 'fuzz-*' -perm -u+x | sort \
        | xargs -r -P "$jobs" -I{} bash -c 'run_fuzzer "$1"' _ {} || fuzz_status=$?
      rm -rf "$fuzz_logs"
      [ "$fuzz_status" -eq 0 ] || exit 1
      ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
passed=0
failed=0
skipped=0
while read -r f t s; do
  failed=$((failed + f))
  skipped=$((skipped + s))
  passed=$((passed + t - f - s))
done <"$summary"
echo "all stages passed: $stages"
sed 's/^/needed a second run: /' "$reruns"
sed 's/^/skipped: /' "$skips"
echo "$(wc -l <"$reruns" | tr -d ' ') needed a second run"
echo "$passed passed, $failed failed, $skipped skipped"
