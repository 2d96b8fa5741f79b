# shellcheck shell=bash
# The test command's stage logic, sourced by scripts/test.sh (and by the test that runs it on a small
# ctest project of its own):
#   ctest_stage_begin STATE-FOLDER   starts a record of the stages' results in that folder;
#   run_ctest BUILD-FOLDER [CTEST-ARGUMENTS...]
#                                    runs one build's tests, adds their counts, reruns, skip reasons,
#                                    sanitizer reports and failures to the record; non-zero when the
#                                    run failed, found no tests, or any run of a test left a sanitizer
#                                    report (however its second run went);
#   ctest_stage_summary              prints the record: reruns, skips with their reasons, sanitizer
#                                    reports, the counts, and last, why each failed test failed.
# CTEST_STAGE_JOBS (default: twice the cores) tests run at once; CTEST_STAGE_RESOURCES names the file
# that tells ctest how many end-to-end slots it may hand out; CTEST_STAGE_WRAPPER names a script that
# runs the command it is given (the session bus).
# Each run gives its tests an empty folder in CORVANE_TEST_FOLDERS: a test that puts the folders of
# its processes there and is stopped before it could clean up (a timeout) leaves them, and any
# sanitizer report in them is read as that test's.

# A line that opens a sanitizer's report: AddressSanitizer, LeakSanitizer, MemorySanitizer and
# ThreadSanitizer headers, their closing "SUMMARY:" line, and UndefinedBehaviorSanitizer's
# "file:line:column: runtime error:".
ctest_stage_report_line='(ERROR|WARNING): (Address|Leak|Memory|Thread|UndefinedBehavior)Sanitizer|SUMMARY: (Address|Leak|Memory|Thread|UndefinedBehavior)Sanitizer|[^ ]:[0-9]+(:[0-9]+)?: runtime error: '

ctest_stage_begin() {
  ctest_stage_state="$1"
  mkdir -p "$ctest_stage_state"
  : >"$ctest_stage_state/counts"
  : >"$ctest_stage_state/reruns"
  : >"$ctest_stage_state/skips"
  : >"$ctest_stage_state/reports"
  : >"$ctest_stage_state/digest"
}

# Prints "TEST<TAB>FILE<TAB>LINE" for the first lines of each sanitizer report that the tests left in
# their folders under $1: every non-empty file a sanitizer writes by its log_path (asan.PID,
# ubsan.PID, ... or any file in a "sanitizer" folder), and any other text file that holds a report
# (a log that a process's standard error went to), from the report's first line. A folder names its
# test in its file "test".
ctest_stage_left_reports() {
  local folders="$1" folder name file
  for folder in "$folders"/*/; do
    [ -f "$folder/test" ] || continue
    name="$(head -n1 "$folder/test")"
    { find "$folder" -type f -size +0 \( -path '*/sanitizer*/*' -o -name 'asan.*' -o -name 'ubsan.*' \
          -o -name 'tsan.*' -o -name 'lsan.*' -o -name 'msan.*' -o -name '*.asan*' -o -name '*.ubsan*' \
          -o -name '*.tsan*' -o -name '*.lsan*' \) -printf 'whole\t%p\n' 2>/dev/null
      grep -rlIE "$ctest_stage_report_line" "$folder" 2>/dev/null | sed 's/^/from\t/' || true
    } | sort -t"$(printf '\t')" -k2,2 -u | while IFS="$(printf '\t')" read -r how file; do
      if [ "$how" = whole ] && ! grep -qE "$ctest_stage_report_line" "$file"; then
        head -n 6 "$file"
      else
        grep -E -A5 -m1 "$ctest_stage_report_line" "$file"
      fi | sed "s|^|$name\t${file#"$folders"/}\t|"
    done
  done
  return 0
}

run_ctest() {
  local dir="$1"; shift
  local stage log status=0 folders
  stage="$(basename "$dir")"
  log="$(mktemp)"
  folders="$(mktemp -d "${TMPDIR:-/tmp}/corvane-stage-XXXXXX")"
  # A test that fails is run once more before the stage fails, so that one unlucky schedule cannot
  # hide the rest of the run; but a test that needed a second run is named, because a test that
  # flakes is a fault to find (a race in the code or in the test). A real fault fails both runs. A
  # sanitizer's report is never retried away: races and bad accesses are exactly the findings that
  # depend on the schedule, so any run that printed or left one fails the stage.
  # Whether a filter matches nothing is judged below, with a word of why.
  # Every run's output is kept whole: a report may sit in the output of a run that passed.
  local resources=() wrapper=()
  [ -n "${CTEST_STAGE_RESOURCES:-}" ] && resources=(--resource-spec-file "$CTEST_STAGE_RESOURCES")
  [ -n "${CTEST_STAGE_WRAPPER:-}" ] && wrapper=(bash "$CTEST_STAGE_WRAPPER")
  (cd "$dir" && CORVANE_TEST_FOLDERS="$folders" "${wrapper[@]}" ctest --output-on-failure \
      -j "${CTEST_STAGE_JOBS:-$(($(nproc) * 2))}" "${resources[@]}" --repeat until-pass:2 --no-tests=ignore \
      --test-output-size-passed 1048576 --test-output-size-failed 1048576 "$@") 2>&1 \
    | tee "$log" || status=$?
  ctest_stage_left_reports "$folders" >"$log.left"
  # The folders of stopped tests: give back the permissions a test took away, then remove them.
  chmod -R u+rwX "$folders" 2>/dev/null || true
  rm -rf "$folders"

  # One pass over ctest's record of every run (Testing/Temporary/LastTest.log, "-"'s turn is its
  # console output) and the reports the tests left. A test is known by its number: parameterised
  # tests can share a displayed name.
  local verdict record="$dir/Testing/Temporary/LastTest.log"
  [ -f "$record" ] || record=/dev/null
  verdict="$(awk -v stage="$stage" -v report_line="$ctest_stage_report_line" \
      -v state="$ctest_stage_state" -v left_file="$log.left" '
    function keep(lines, line) { return lines (lines == "" ? "" : "\n") line }
    # The first lines of a report, from its opening line, without the rules of "=" around it.
    function take_report(line) { if (line ~ /^=+$/) return; reporting_lines = keep(reporting_lines, "  " substr(line, 1, 300)) }
    BEGIN { while ((getline line < left_file) > 0) { split(line, part, "\t")
              key = part[1] "\t" part[2]
              if (!(key in left_seen)) { left_seen[key] = 1; left_order[part[1]] = keep(left_order[part[1]], part[2]) }
              left_lines[key] = keep(left_lines[key], "    " substr(part[3], 1, 300)) } }
    FILENAME != "-" && /^[0-9]+\/[0-9]+ Testing: / {
      number = $0; sub(/\/.*/, "", number); name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
      names[number] = name; inside = 0; skipping = 0; marked = 0; reason = ""; last = ""
      failure_lines = ""; failure_after = 0; reporting = 0; reporting_lines = ""; tail3 = ""; next }
    FILENAME != "-" && /^Output:$/ { inside = 1; next }
    FILENAME != "-" && inside && /^<end of output>$/ {
      inside = 0; said[number] = (marked ? reason : last)
      if (reporting_lines != "" && !(number in report)) report[number] = reporting_lines
      run_failures[number] = failure_lines; run_tail[number] = tail3; next }
    FILENAME != "-" && inside {
      # GoogleTest'"'"'s skip message: the lines between "<file>:<line>: Skipped" and "[  SKIPPED ]".
      if ($0 ~ /: Skipped$/) { skipping = 1; marked = 1 }
      else if ($0 ~ /^\[  SKIPPED \]/) skipping = 0
      else if (skipping) { if ($0 != "") reason = reason (reason == "" ? "" : " ") $0 }
      else if ($0 !~ /^-+$/ && $0 != "") last = $0
      if ($0 != "" && $0 !~ /^-+$/) { tail3 = keep(tail3, "  " substr($0, 1, 300)); if (split(tail3, t, "\n") > 3) sub(/^[^\n]*\n/, "", tail3) }
      # A report: its opening line and the five after it (the kind of error and the first frames).
      if (reporting > 0) { take_report($0); --reporting }
      else if (reporting_lines == "" && $0 ~ report_line) { reporting = 5; take_report($0) }
      # A GoogleTest failure or an exception: its lines up to a blank one or the next marker.
      if ($0 ~ /: Failure$/ || $0 ~ /C\+\+ exception/) { failure_after = 8; failure_lines = keep(failure_lines, "  " substr($0, 1, 300)); next }
      if (failure_after > 0) {
        if ($0 == "" || $0 ~ /^\[ / || $0 ~ /^=+$/) failure_after = 0
        else { failure_lines = keep(failure_lines, "  " substr($0, 1, 300)); --failure_after } }
      next }
    FILENAME == "-" && /^ *Start +[0-9]+: / {
      number = $0; sub(/^ *Start +/, "", number); sub(/:.*/, "", number)
      name = $0; sub(/^ *Start +[0-9]+: /, "", name); names[number] = name
      if (!(number in starts)) started[++started_count] = number
      ++starts[number]; next }
    FILENAME == "-" && /^The following tests did not run:/ { listing = "notrun"; next }
    FILENAME == "-" && /^The following tests FAILED:/ { listing = "failed"; next }
    FILENAME == "-" && listing != "" && /^[ \t]+[0-9]+ - / {
      number = $0; sub(/^[ \t]+/, "", number); sub(/ .*/, "", number)
      kind = $0; sub(/.* \(/, "", kind); sub(/\)$/, "", kind)
      if (listing == "notrun") notrun[number] = kind; else { failed[number] = kind; failed_order[++failed_count] = number }
      next }
    FILENAME == "-" && listing != "" { listing = "" }
    END {
      # A report a stopped test left in its folders is a report of that test. A folder names its test
      # as GoogleTest does; ctest adds a parameterised test'"'"'s value ("  # GetParam() = ...").
      for (i = 1; i <= started_count; ++i) { number = started[i]
        base = names[number]; sub(/  # .*/, "", base)
        if (base in left_order) {
          n = split(left_order[base], files, "\n"); text = ""
          for (j = 1; j <= n; ++j) text = keep(text, "  left in " files[j] ":\n" left_lines[base "\t" files[j]])
          left[number] = text } }
      passed = 0; failures = 0; skipped = 0
      for (i = 1; i <= started_count; ++i) { number = started[i]; name = names[number]
        finding = (number in report) || (number in left)
        if ((number in notrun) && notrun[number] == "Disabled") {
          # ctest leaves a disabled test out of its total but lists it among those that did not run.
          ++skipped; print stage ": " name ": disabled" >> (state "/skips") }
        else if (finding || (number in failed)) {
          ++failures
          if (!(number in failed)) failed_order[++failed_count] = number }
        else if (number in notrun) {
          ++skipped
          why = (notrun[number] == "Skipped" ? said[number] : notrun[number])
          print stage ": " name ": " (why == "" ? "no reason given" : why) >> (state "/skips") }
        else ++passed
        if (starts[number] >= 2)
          print stage ": " name ((number in failed) ? " (failed again)" : \
                finding ? " (passed the second time, but a run left a sanitizer report)" : " (passed the second time)") >> (state "/reruns")
        if (finding) {
          # Its opening line (a left report: after the line that names the file).
          first = (number in report) ? report[number] : left[number]
          if (!(number in report)) sub(/^[^\n]*\n/, "", first)
          sub(/\n.*/, "", first); sub(/^ +/, "", first)
          print stage ": " name ": " first >> (state "/reports"); found_report = 1 } }
      print passed, failures, skipped >> (state "/counts")
      # Why each failed test failed: how it ended, then its failure lines, its report, and what a
      # test stopped by its time limit last wrote.
      for (i = 1; i <= failed_count; ++i) { number = failed_order[i]
        if (shown[number]++) continue
        how = (number in failed) ? failed[number] : \
              (number in notrun) ? "skipped, but a run left a sanitizer report" : "passed, but a run left a sanitizer report"
        how = (how == "Timeout" ? "ran past its time limit" : how)
        print "why " stage ": " names[number] " failed (" how "):" >> (state "/digest")
        body = ""
        if (run_failures[number] != "") body = keep(body, run_failures[number])
        if (number in report) body = keep(body, report[number])
        if (number in left) body = keep(body, left[number])
        if (body == "" || how == "ran past its time limit")
          body = keep(body, run_tail[number] == "" ? "  (it wrote nothing)" : run_tail[number])
        print body >> (state "/digest") }
      # With --no-tests=ignore ctest says nothing when it finds no test: no test started.
      if (started_count == 0) print "none"
      if (found_report) print "report" }
  ' "$record" - <"$log")"
  if grep -qx none <<<"$verdict"; then
    echo "$stage: no tests were found (ctest $*); tests were expected here" | tee -a "$ctest_stage_state/digest"
    status=1
  fi
  if grep -qx report <<<"$verdict"; then status=1; fi
  rm -f "$log" "$log.left"
  return "$status"
}

ctest_stage_summary() {
  local passed=0 failed=0 skipped=0 p f s
  while read -r p f s; do
    passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s))
  done <"$ctest_stage_state/counts"
  sed 's/^/needed a second run: /' "$ctest_stage_state/reruns"
  sed 's/^/skipped: /' "$ctest_stage_state/skips"
  sed 's/^/sanitizer report (fails its stage whatever a second run did): /' "$ctest_stage_state/reports"
  echo "$(wc -l <"$ctest_stage_state/reruns" | tr -d ' ') needed a second run"
  echo "$passed passed, $failed failed, $skipped skipped"
  # Last, where a short tail of the log is all a reader may see: why each failed test failed.
  head -n 60 "$ctest_stage_state/digest"
}
