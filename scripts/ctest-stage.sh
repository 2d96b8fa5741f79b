# shellcheck shell=bash
# The test command's stage logic, sourced by scripts/test.sh (and by the test that runs it on a small
# ctest project of its own):
#   ctest_stage_begin STATE-FOLDER   starts a record of the stages' results in that folder;
#   ctest_stage_build STAGE COMMAND...
#                                    runs a stage's build; when it fails, the record names the targets
#                                    that failed and the first error;
#   ctest_stage_build_failed STAGE STATUS LOG
#                                    the same record for a build that ran elsewhere, from its output;
#   run_ctest BUILD-FOLDER [CTEST-ARGUMENTS...]
#                                    runs one build's tests, adds their counts, reruns, skip reasons,
#                                    sanitizer reports and failures to the record; non-zero when the
#                                    run failed, found no tests, any run of a test left a sanitizer
#                                    report (however its second run went), a test failed and then
#                                    skipped, or ctest ended before a test it started had a result;
#                                    a test named "Suite.*" (a GoogleTest suite run as one test)
#                                    counts, names and explains each of its cases;
#   ctest_stage_fuzz FUZZ-FOLDER CORPUS-FOLDER SECONDS FINDINGS-FOLDER
#                                    runs each libFuzzer executable for that long; one that fails,
#                                    hangs or whose log holds a report is named with the report's first
#                                    lines, and its input and log are kept in FINDINGS-FOLDER;
#   ctest_stage_fuzz_start (the same arguments), ctest_stage_fuzz_finish
#                                    the same in two steps: the fuzzers start in the background, and
#                                    their results are taken later; ctest_stage_fuzz_stop stops them
#                                    where their results are never taken;
#   ctest_stage_trap                 an interrupted command (SIGINT, SIGTERM, SIGHUP, SIGPIPE) stops
#                                    its run and says so;
#   ctest_stage_close STATUS LAST-STAGE STAGES...
#                                    the closing lines: whether every stage passed, or which one failed
#                                    or was interrupted and which were not run, then the summary;
#   ctest_stage_time STAGE BUILD-SECONDS [TEST-SECONDS [NOTE]]
#                                    records how long a stage waited for its build and then tested;
#   ctest_stage_summary              prints the record: reruns, skips with their reasons, sanitizer
#                                    reports, the counts, each stage's times and the whole command's
#                                    time since ctest_stage_begin, and last, why each failed test
#                                    failed.
# CTEST_STAGE_JOBS (default: twice the cores) tests run at once; CTEST_STAGE_RESOURCES names the file
# that tells ctest how many end-to-end slots it may hand out; CTEST_STAGE_WRAPPER names a script that
# runs the command it is given (the session bus); CTEST_STAGE_BUSY_NEIGHBOUR=1 runs each ctest beside
# a busy neighbour (scripts/busy-neighbour.sh: one spinning process per core ctest may use, in its
# process group, ended with it).
# Each run gives its tests an empty folder in CORVANE_TEST_FOLDERS: a test that puts the folders of
# its processes there and is stopped before it could clean up (a timeout) leaves them, and any
# sanitizer report in them is read as that test's.

# The folder of this file and of the scripts it runs.
ctest_stage_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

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
  : >"$ctest_stage_state/interrupted"
  : >"$ctest_stage_state/seedless"
  : >"$ctest_stage_state/times"
  ctest_stage_began="$SECONDS"
}

# Minutes and seconds of a count of seconds: "12m05s".
ctest_stage_minutes() { printf '%dm%02ds' "$(($1 / 60))" "$(($1 % 60))"; }

# ctest_stage_time STAGE BUILD-SECONDS [TEST-SECONDS [NOTE]]: the record of how long a stage waited
# for its build (built it, or waited for the build that ran ahead) and then tested; without
# TEST-SECONDS the stage ended before its tests began. NOTE, in brackets after it, says more.
ctest_stage_time() {
  local line
  line="$1: $(ctest_stage_minutes "$2") for its build"
  if [ -n "${3:-}" ]; then line="$line, $(ctest_stage_minutes "$3") testing"; else line="$line, no tests run"; fi
  if [ -n "${4:-}" ]; then line="$line ($4)"; fi
  echo "$line" >>"$ctest_stage_state/times"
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
  local status=0 monitor=+m
  ctest_stage_run_dir="$dir"
  ctest_stage_run_arguments=("$@")
  ctest_stage_run_log="$(mktemp)"
  ctest_stage_run_folders="$(mktemp -d "${TMPDIR:-/tmp}/corvane-stage-XXXXXX")"
  # The tests' temporary files too: a test that is stopped (an interrupt, its time limit) leaves
  # what it had not removed yet, and the run's end removes this folder whole.
  # Run as root, it is open to every user as the system's is: the tests that drop their privileges
  # (root's only) write there too. Otherwise it stays the user's own: the code-identity checks refuse
  # a program under a folder that others may write to and that root does not own.
  mkdir "$ctest_stage_run_folders/tmp"
  if [ "$(id -u)" = 0 ]; then
    chmod 1777 "$ctest_stage_run_folders/tmp"
    chmod 711 "$ctest_stage_run_folders"
  fi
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
  [ "${CTEST_STAGE_BUSY_NEIGHBOUR:-}" = 1 ] && wrapper=(bash "$ctest_stage_scripts/busy-neighbour.sh" "${wrapper[@]}")
  # ctest writes its record of this run under a temporary name and renames it when it finishes: the
  # record of an earlier run must not pass for this one's when ctest is killed.
  rm -f "$dir/Testing/Temporary/LastTest.log" "$dir/Testing/Temporary/LastTest.log.tmp"
  # ctest, its tests and the session bus run in a session (and process group) of their own, as on a
  # machine without a terminal: the command ends the group as a whole when it is interrupted
  # (ctest_stage_trap; Ctrl-C reaches only the command), and ends whatever is left of it after ctest
  # (the tests of a ctest that was killed). Its output goes to a file, shown as it grows: a test
  # inherits a descriptor of ctest's output, and a pipe would stay open while such a test runs on
  # after ctest. (Without job control the job is no group leader, so setsid makes it the leader of
  # its new session itself, with the same process id.)
  [[ $- == *m* ]] && monitor=-m
  set +m
  (cd "$dir" && TMPDIR="$ctest_stage_run_folders/tmp" CORVANE_TEST_FOLDERS="$ctest_stage_run_folders" exec setsid "${wrapper[@]}" ctest --output-on-failure \
      -j "${CTEST_STAGE_JOBS:-$(($(nproc) * 2))}" "${resources[@]}" --repeat until-pass:2 --no-tests=ignore \
      --test-output-size-passed 1048576 --test-output-size-failed 1048576 "$@") </dev/null >"$ctest_stage_run_log" 2>&1 &
  ctest_stage_run_pid=$!
  set "$monitor"
  tail -n +1 -s 0.2 -f --pid="$ctest_stage_run_pid" "$ctest_stage_run_log" &
  ctest_stage_run_tail=$!
  wait "$ctest_stage_run_pid" || status=$?
  ctest_stage_run_end "$status"
}

# The processes of a process group that have not ended (a zombie has).
ctest_stage_group_alive() {
  ps -e -o pgid= -o stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { alive = 1 } END { exit !alive }'
}

# ctest_stage_end_group GROUP: ends what is left of a process group: SIGTERM, time to clean up
# (CTEST_STAGE_GRACE seconds, default 15), then SIGKILL.
ctest_stage_end_group() {
  local group="$1" waited=0 grace=$((${CTEST_STAGE_GRACE:-15} * 10))
  ctest_stage_group_alive "$group" || return 0
  kill -TERM -- "-$group" 2>/dev/null || true
  while ctest_stage_group_alive "$group" && [ "$waited" -lt "$grace" ]; do sleep 0.1; waited=$((waited + 1)); done
  kill -KILL -- "-$group" 2>/dev/null || true
}

# ctest_stage_reap PID: waits for a child of this shell that was told to end, and gives its status.
# Within an interrupt's clean-up it never uses `wait`: there bash's `wait` for a child that the same
# signal had already ended (the output's tail, which Ctrl-C reaches with the command when the output
# goes through `| tee`) was seen to block until some other child ended, a build ahead minutes later.
# There the child is watched until it has ended or is a zombie, CTEST_STAGE_GRACE seconds at the most,
# and its status is not read: the run is interrupted whatever it was.
ctest_stage_reap() {
  if [ -z "${ctest_stage_interrupted:-}" ]; then
    wait "$1"
    return
  fi
  local waited=0 grace=$((${CTEST_STAGE_GRACE:-15} * 10))
  while ps -o stat= -p "$1" 2>/dev/null | grep -qv '^Z' && [ "$waited" -lt "$grace" ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  return 0
}

# ctest_stage_run_end STATUS: what follows a ctest run however it ended: ends what is left of it, and
# adds its results to the record. STATUS is ctest's exit status.
ctest_stage_run_end() {
  local status="$1" dir="$ctest_stage_run_dir" log="$ctest_stage_run_log" folders="$ctest_stage_run_folders"
  local stage ended=""
  stage="$(basename "$dir")"
  ctest_stage_end_group "$ctest_stage_run_pid"
  ctest_stage_reap "$ctest_stage_run_tail" 2>/dev/null || true
  ctest_stage_run_pid=""
  if [ -n "${ctest_stage_interrupted:-}" ]; then ended="interrupted"
  elif [ "$status" -gt 128 ]; then ended="ctest ended with status $status"; fi
  ctest_stage_left_reports "$folders" >"$log.left"
  # The folders of stopped tests: give back the permissions a test took away, then remove them.
  chmod -R u+rwX "$folders" 2>/dev/null || true
  rm -rf "$folders"

  # One pass over ctest's record of every run (Testing/Temporary/LastTest.log, "-"'s turn is its
  # console output) and the reports the tests left. A test is known by its number: parameterised
  # tests can share a displayed name.
  local verdict record="$dir/Testing/Temporary/LastTest.log"
  [ -f "$record" ] || record="$record.tmp"
  [ -f "$record" ] || record=/dev/null
  verdict="$(awk -v stage="$stage" -v report_line="$ctest_stage_report_line" \
      -v state="$ctest_stage_state" -v left_file="$log.left" -v ended="$ended" '
    function keep(lines, line) { return lines (lines == "" ? "" : "\n") line }
    # The first lines of a report, from its opening line, without the rules of "=" around it.
    function take_report(line) { if (line ~ /^=+$/) return; reporting_lines = keep(reporting_lines, "  " substr(line, 1, 300)) }
    # A suite run as one test ("Suite.*", cmake/CorvaneTestSuites.cmake) is counted by its cases:
    # each case'"'"'s last result, and whether any run of it failed or ended while it ran.
    function case_close(result) {
      case_result[number, current] = result
      if (result != "ok" && result != "skipped") {
        case_failed_any[number, current] = 1
        if (case_lines != "" || !((number, current) in case_failures)) case_failures[number, current] = case_lines
        case_tail[number, current] = tail3 }
      if (result == "skipped") case_reason[number, current] = reason_of_case
      current = "" }
    # A test'"'"'s report in the record, by its opening line (a left report: after the line that
    # names the file).
    function name_report(number, name,    first) {
      first = (number in report) ? report[number] : left[number]
      if (!(number in report)) sub(/^[^\n]*\n/, "", first)
      sub(/\n.*/, "", first); sub(/^ +/, "", first)
      print stage ": " name ": " first >> (state "/reports"); found_report = 1 }
    # How ctest says a run ended, in the summary'"'"'s words.
    function ending(kind) { return kind == "Timeout" ? "ran past its time limit" : kind }
    function why_failed(title, how, body) {
      print "why " stage ": " title " failed (" how "):" >> (state "/digest")
      print body >> (state "/digest") }
    BEGIN { while ((getline line < left_file) > 0) { split(line, part, "\t")
              key = part[1] "\t" part[2]
              if (!(key in left_seen)) { left_seen[key] = 1; left_order[part[1]] = keep(left_order[part[1]], part[2]) }
              left_lines[key] = keep(left_lines[key], "    " substr(part[3], 1, 300)) } }
    FILENAME != "-" && /^[0-9]+\/[0-9]+ Testing: / {
      number = $0; sub(/\/.*/, "", number); name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
      names[number] = name; inside = 0; skipping = 0; marked = 0; reason = ""; last = ""; current = ""
      batch = (name ~ /\.\*$/)
      failure_lines = ""; failure_after = 0; reporting = 0; reporting_lines = ""; tail3 = ""
      failing = 0; skipped_by_text[number] = 0; next }
    FILENAME != "-" && /^Output:$/ { inside = 1; next }
    FILENAME != "-" && inside && /^<end of output>$/ {
      inside = 0; said[number] = (marked ? reason : last)
      if (batch && current != "") case_close("unfinished")
      if (reporting_lines != "" && !(number in report)) report[number] = reporting_lines
      # A later run that failed in no way of its own keeps what the run before it said.
      if (failure_lines != "" || !(number in run_failures)) run_failures[number] = failure_lines
      run_tail[number] = tail3; run_failing[number] = failing; next }
    FILENAME != "-" && inside && batch {
      if ($0 ~ /^\[ RUN      \] /) {
        current = substr($0, 14)
        if (!((number, current) in case_result)) case_list[number] = keep(case_list[number], current)
        case_result[number, current] = "unfinished"; case_lines = ""; case_after = 0; case_skipping = 0
        reason_of_case = ""; tail3 = "" }
      else if (current != "" && index($0, "[       OK ] " current) == 1) case_close("ok")
      else if (current != "" && index($0, "[  FAILED  ] " current) == 1) case_close("failed")
      else if (current != "" && index($0, "[  SKIPPED ] " current) == 1) case_close("skipped")
      else if (current != "") {
        if ($0 ~ /: Skipped$/) case_skipping = 1
        else if (case_skipping && $0 != "") reason_of_case = reason_of_case (reason_of_case == "" ? "" : " ") $0
        if ($0 ~ /: Failure$/ || $0 ~ /C\+\+ exception/) { case_after = 8; case_lines = keep(case_lines, "  " substr($0, 1, 300)) }
        else if (case_after > 0) {
          if ($0 == "" || $0 ~ /^\[ / || $0 ~ /^=+$/) case_after = 0
          else { case_lines = keep(case_lines, "  " substr($0, 1, 300)); --case_after } } } }
    FILENAME != "-" && inside {
      # GoogleTest'"'"'s skip message: the lines between "<file>:<line>: Skipped" and "[  SKIPPED ]".
      if ($0 ~ /: Skipped$/) { skipping = 1; marked = 1 }
      else if ($0 ~ /^\[  SKIPPED \]/) skipping = 0
      else if (skipping) { if ($0 != "") reason = reason (reason == "" ? "" : " ") $0 }
      else if ($0 !~ /^-+$/ && $0 != "") last = $0
      # GoogleTest'"'"'s marks of a failure: whatever else the output holds, the test failed.
      if ($0 ~ /^\[  FAILED  \]/ || $0 ~ /: Failure$/) failing = 1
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
    # ctest'"'"'s word that it counted the test skipped because its output held the skip pattern
    # ("[  SKIPPED ]", anywhere in it), whatever the test'"'"'s exit status was.
    FILENAME != "-" && /^Skip regular expression found in output/ { skipped_by_text[number] = 1; next }
    FILENAME == "-" && /^ *Start +[0-9]+: / {
      number = $0; sub(/^ *Start +/, "", number); sub(/:.*/, "", number)
      name = $0; sub(/^ *Start +[0-9]+: /, "", name); names[number] = name
      if (!(number in starts)) started[++started_count] = number
      ++starts[number]; next }
    # A run'"'"'s result ("3/9 Test #4: Name ....   Passed    0.1 sec", a second run'"'"'s without "3/9"):
    # what is known of a test when ctest ends before its closing lists.
    FILENAME == "-" && /^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: / {
      number = $0; sub(/^ *([0-9]+\/[0-9]+ +)?Test +#/, "", number); sub(/:.*/, "", number)
      ++results[number]; kind = $0; sub(/ +[0-9.]+ sec$/, "", kind)
      if (kind ~ /\*\*\*/) { sub(/^.*\*\*\*/, "", kind) } else { sub(/^.* /, "", kind) }
      last_result[number] = kind; next }
    FILENAME == "-" && /^[0-9]+% tests passed, / { finished = 1; next }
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
        # A suite run as one test: what its cases left.
        text = ""
        for (owner in left_order) {
          suite = owner; sub(/\..*$/, "", suite)
          if (owner != base && !(base ~ /\.\*$/ && suite ".*" == base)) continue
          n = split(left_order[owner], files, "\n")
          for (j = 1; j <= n; ++j) text = keep(text, "  left in " files[j] ":\n" left_lines[owner "\t" files[j]]) }
        if (text != "") left[number] = text }
      # A ctest that ended before its closing lists (killed, or stopped with an interrupted command):
      # each test'"'"'s last result stands, and a test that started and has none has no result.
      if (!finished) for (i = 1; i <= started_count; ++i) { number = started[i]
        if (results[number] < starts[number]) { noresult[number] = 1; continue }
        kind = last_result[number]
        if (kind == "Passed") continue
        if (kind == "Skipped") notrun[number] = "Skipped"
        else if (kind ~ /^Not Run/) { sub(/^Not Run \(?/, "", kind); sub(/\)$/, "", kind); notrun[number] = kind }
        else { failed[number] = kind; failed_order[++failed_count] = number } }
      passed = 0; failures = 0; skipped = 0; interrupted = 0
      for (i = 1; i <= started_count; ++i) { number = started[i]; name = names[number]
        finding = (number in report) || (number in left)
        if (name ~ /\.\*$/ && case_list[number] != "" && !(number in noresult) && !(number in notrun)) {
          # A suite run as one test: each case counts as itself, by its last result.
          batched[number] = 1; case_failed_count = 0; case_retried = 0
          n = split(case_list[number], cases, "\n")
          for (j = 1; j <= n; ++j) { one = cases[j]; result = case_result[number, one]
            if ((number, one) in case_failed_any) case_retried = 1
            if (result == "ok") {
              ++passed
              if ((number, one) in case_failed_any) print stage ": " one " (passed the second time)" >> (state "/reruns") }
            else if (result == "skipped" && ((number, one) in case_failed_any)) {
              ++failures; ++case_failed_count
              print stage ": " one " (failed, then skipped)" >> (state "/reruns")
              why_failed(one, "it failed, then skipped on its second run", case_failures[number, one] == "" ? "  (it wrote no failure)" : case_failures[number, one]) }
            else if (result == "skipped") {
              ++skipped
              print stage ": " one ": " (case_reason[number, one] == "" ? "no reason given" : case_reason[number, one]) >> (state "/skips") }
            else {
              ++failures; ++case_failed_count
              if (starts[number] >= 2) print stage ": " one " (failed again)" >> (state "/reruns")
              # A case that never finished ended with its process: the suite'"'"'s way of ending says how.
              how = (result == "failed") ? "Failed" : (number in failed) ? failed[number] : "its process ended while it ran"
              how = ending(how)
              body = case_failures[number, one]
              if (result != "failed") {
                if (number in report) body = keep(body, report[number])
                if (number in left) body = keep(body, left[number])
                if (body == "" || how == "ran past its time limit") body = keep(body, case_tail[number, one] == "" ? "  (it wrote nothing)" : case_tail[number, one]) }
              why_failed(one, how, body == "" ? "  (it wrote no failure)" : body) } }
          if (case_failed_count == 0 && (finding || (number in failed))) {
            # Every case passed or skipped, but the process failed: a leak found at its end, a crash
            # after its cases, a report left behind.
            ++failures
            how = (number in failed) ? failed[number] : "passed, but a run left a sanitizer report"
            how = ending(how)
            body = ""
            if (number in report) body = keep(body, report[number])
            if (number in left) body = keep(body, left[number])
            if (body == "") body = (run_tail[number] == "" ? "  (it wrote nothing)" : run_tail[number])
            why_failed(name, how, body)
            if (starts[number] >= 2) print stage ": " name ((number in failed) ? " (failed again)" : " (passed the second time, but a run left a sanitizer report)") >> (state "/reruns") }
          else if (starts[number] >= 2 && !case_retried)
            print stage ": " name " (passed the second time)" >> (state "/reruns")
          if (finding) name_report(number, name)
          if (case_failed_count > 0 || finding || (number in failed)) failed_at_end = 1
          continue }
        if ((number in notrun) && notrun[number] == "Disabled") {
          # ctest leaves a disabled test out of its total but lists it among those that did not run.
          ++skipped; print stage ": " name ": disabled" >> (state "/skips") }
        else if (finding || (number in failed)) {
          ++failures
          if (!(number in failed)) failed_order[++failed_count] = number }
        else if ((number in noresult) && ended == "interrupted") {
          # Stopped with the command: neither passed nor failed.
          ++interrupted; print stage ": " name >> (state "/interrupted") }
        else if (number in noresult) {
          # Its ctest was killed under it (out of memory, SIGKILL): it did not pass.
          ++failures; failed_order[++failed_count] = number; failed_at_end = 1 }
        else if ((number in notrun) && notrun[number] == "Skipped" && starts[number] >= 2) {
          # Only a failed run is run again: a skip in the second run does not undo that failure.
          ++failures; failed_order[++failed_count] = number; failed_then_skipped[number] = 1; failed_at_end = 1 }
        else if ((number in notrun) && skipped_by_text[number] && run_failing[number]) {
          # A failed GoogleTest whose output also holds "[  SKIPPED ]" (a skip after a failure, a
          # child'"'"'s output): ctest counts it skipped and passes the run; it failed.
          ++failures; failed_order[++failed_count] = number; failed_despite_skip[number] = 1 }
        else if (number in notrun) {
          ++skipped
          why = (notrun[number] == "Skipped" ? said[number] : notrun[number])
          print stage ": " name ": " (why == "" ? "no reason given" : why) >> (state "/skips") }
        else ++passed
        if (starts[number] >= 2)
          print stage ": " name ((number in failed) ? " (failed again)" : (number in noresult) ? " (failed, then had no result)" : \
                finding ? " (passed the second time, but a run left a sanitizer report)" : \
                (number in failed_then_skipped) ? " (failed, then skipped)" : " (passed the second time)") >> (state "/reruns")
        if (finding) name_report(number, name) }
      print passed, failures, skipped, interrupted >> (state "/counts")
      # Why each failed test failed: how it ended, then its failure lines, its report, and what a
      # test stopped by its time limit last wrote.
      for (i = 1; i <= failed_count; ++i) { number = failed_order[i]
        if (shown[number]++ || (number in batched)) continue
        how = (number in failed) ? failed[number] : (number in noresult) ? "no result: " ended : \
              (number in failed_then_skipped) ? "it failed, then skipped on its second run" : \
              (number in failed_despite_skip) ? "counted skipped for the \"[  SKIPPED ]\" in its output, but it failed" : \
              (number in notrun) ? "skipped, but a run left a sanitizer report" : "passed, but a run left a sanitizer report"
        how = ending(how)
        print "why " stage ": " names[number] " failed (" how "):" >> (state "/digest")
        body = ""
        if (run_failures[number] != "") body = keep(body, run_failures[number])
        if (number in report) body = keep(body, report[number])
        if (number in left) body = keep(body, left[number])
        if (number in noresult) body = keep(body, "  (ctest recorded nothing of its last run)")
        else if (body == "" || how == "ran past its time limit")
          body = keep(body, run_tail[number] == "" ? "  (it wrote nothing)" : run_tail[number])
        print body >> (state "/digest") }
      # With --no-tests=ignore ctest says nothing when it finds no test: no test started.
      if (started_count == 0) print "none"
      if (found_report) print "report"
      if (failed_at_end) print "failed"
      for (number in failed_despite_skip) { print "failed"; break } }
  ' "$record" - <"$log")"
  if grep -qx none <<<"$verdict" && [ "$ended" != interrupted ]; then
    echo "$stage: no tests were found (ctest ${ctest_stage_run_arguments[*]}); tests were expected here" \
      | tee -a "$ctest_stage_state/digest"
    status=1
  fi
  if grep -qxE 'report|failed' <<<"$verdict"; then status=1; fi
  rm -f "$log" "$log.left"
  return "$status"
}

# ctest_stage_build STAGE COMMAND...: runs the stage's build, its output shown and kept; when it
# fails, the record says why (ctest_stage_build_failed).
ctest_stage_build() {
  local stage="$1"; shift
  local log status
  log="$(mktemp)"
  { status=0; "$@" 2>&1 || status=$?; echo "$status" >"$log.status"; } | tee "$log" || true
  status="$(cat "$log.status" 2>/dev/null || echo 1)"
  [ "$status" -eq 0 ] || ctest_stage_build_failed "$stage" "$status" "$log"
  rm -f "$log" "$log.status"
  return "$status"
}

# ctest_stage_build_failed STAGE STATUS LOG: the record counts a failed build as a failure and names
# what failed, from the build's whole output in LOG: Ninja's "FAILED:" lines (with the CMake target
# of each object), then the first error (the compiler's, the linker's or CMake's) with the lines after
# it, or else the last lines of the output.
ctest_stage_build_failed() {
  local stage="$1" status="$2" log="$3" first
  echo "0 1 0" >>"$ctest_stage_state/counts"
  {
    echo "why $stage: the build failed (exit status $status):"
    sed -n 's/^FAILED: *//p' "$log" | sed 's/ *$//' | awk 'NR <= 5' | while IFS= read -r output; do
      target="$(sed -n 's|.*CMakeFiles/\([^/]*\)\.dir/.*|\1|p' <<<"$output")"
      echo "  failed: ${target:+target $target, }$output"
    done
    first="$(grep -n -m1 -E '(^|[^A-Za-z-])(fatal )?error: |CMake Error|undefined reference|ninja: error' "$log" \
      | cut -d: -f1 || true)"
    if [ -n "$first" ]; then
      # The error and what is said under it (the source line and its mark, the linker's ">>>"
      # lines, CMake's indented text), up to the next message or build step.
      awk -v first="$first" 'NR < first { next }
        NR > first && (NR > first + 5 || /^[^ ]+:[0-9]+(:[0-9]+)?: / || /^[^ ]+: In / ||
                       /^(\[[0-9]+\/[0-9]+\] |FAILED: |ninja: |In file included from |[0-9]+ errors? generated)/) { exit }
        { print "  " substr($0, 1, 300) }' "$log"
    else
      tail -n 5 "$log" | sed 's/^/  /'
    fi
  } >>"$ctest_stage_state/digest"
}

# A line that opens a fuzzer's finding: a sanitizer's report, or libFuzzer's own (a deadly signal, a
# leak, a timeout, running out of memory).
ctest_stage_fuzz_finding="$ctest_stage_report_line|ERROR: libFuzzer: "

# ctest_stage_fuzz FUZZ-FOLDER CORPUS-FOLDER SECONDS FINDINGS-FOLDER: runs each executable fuzz-NAME
# of FUZZ-FOLDER for SECONDS from a copy of its seed inputs CORPUS-FOLDER/NAME, CTEST_STAGE_FUZZ_JOBS
# (default: the cores; each is single-threaded) at a time. Undefined behaviour stops a fuzzer
# (halt_on_error), as any other sanitizer's finding does. A fuzzer fails when it ends with a non-zero
# status or its log holds a finding (however it ended): it is named with the finding's first lines,
# and its input (libFuzzer writes it where -artifact_prefix says) and its log are kept in
# FINDINGS-FOLDER/NAME/, which the summary names. FINDINGS-FOLDER is emptied first. Non-zero when
# any fuzzer failed or none was found. A fuzzer without seed inputs is named in the summary.
# One input may take CTEST_STAGE_FUZZ_INPUT_SECONDS (default 25; libFuzzer's own is 20 minutes): one
# that takes longer is a hang, reported by libFuzzer with the input kept as the other findings are.
# Where that limit cannot reach (a hang at the fuzzer's start or end, or with its signals blocked), a
# fuzzer is stopped after SECONDS + twice that limit + 10 s.
# It is ctest_stage_fuzz_start and then ctest_stage_fuzz_finish: a command may start the fuzzers
# early, to run beside other work, and take their results in their stage's turn.
ctest_stage_fuzz() {
  ctest_stage_fuzz_start "$@" || return 1
  ctest_stage_fuzz_finish
}

# ctest_stage_fuzz_start FUZZ-FOLDER CORPUS-FOLDER SECONDS FINDINGS-FOLDER: starts the fuzzers (as
# ctest_stage_fuzz runs them) in the background and returns; non-zero, with the record's failure, when
# there are none. With CTEST_STAGE_FUZZ_LOWEST=1 they run at the lowest CPU priority, in a session of
# their own whose scheduling group has it too (scripts/stage-builds.sh says why): a fuzzer runs for
# its seconds whatever share of a core it gets, so beside busier work it only takes what is left.
ctest_stage_fuzz_start() {
  local folder="$1" corpora="$2" seconds="$3" findings="$4" fuzzer runs monitor=+m
  local jobs="${CTEST_STAGE_FUZZ_JOBS:-$(nproc)}" input_seconds="${CTEST_STAGE_FUZZ_INPUT_SECONDS:-25}"
  ctest_stage_fuzz_list=()
  # Each fuzzer runs in a folder of its own: every path it is given is absolute.
  [ ! -d "$corpora" ] || corpora="$(cd "$corpora" && pwd)"
  if [ -d "$folder" ]; then
    folder="$(cd "$folder" && pwd)"
    while IFS= read -r fuzzer; do ctest_stage_fuzz_list+=("$fuzzer"); done \
      < <(find "$folder" -maxdepth 1 -type f -name 'fuzz-*' -perm -u+x | sort)
  fi
  if [ "${#ctest_stage_fuzz_list[@]}" -eq 0 ]; then
    echo "0 1 0" >>"$ctest_stage_state/counts"
    echo "fuzz: no fuzz targets were built in $folder; they were expected there" | tee -a "$ctest_stage_state/digest"
    return 1
  fi
  rm -rf "$findings"
  mkdir -p "$findings"
  findings="$(cd "$findings" && pwd)"
  runs="$(mktemp -d)"
  ctest_stage_fuzz_runs="$runs"
  ctest_stage_fuzz_findings="$findings"
  ctest_stage_fuzz_corpora="$corpora"
  ctest_stage_fuzz_seconds="$seconds"
  ctest_stage_fuzz_input_seconds="$input_seconds"
  ctest_stage_fuzz_cap=$((seconds + 2 * input_seconds + 10))
  # Every fuzzer in one session and process group, which an interrupted command or its end stops
  # whole (ctest_stage_fuzz_stop). A background job started without job control leads no group, so
  # setsid makes it the leader of its new session itself, with the same process id.
  export -f ctest_stage_fuzz_all ctest_stage_fuzz_one
  [[ $- == *m* ]] && monitor=-m
  set +m
  # shellcheck disable=SC2016  # expanded by the session's own shell
  lowest="${CTEST_STAGE_FUZZ_LOWEST:-}" setsid "$BASH" -c '
    if [ "$lowest" = 1 ]; then
      { echo 19 >/proc/self/autogroup; } 2>/dev/null || true
      renice -n 19 -p "$$" >/dev/null 2>&1 || true
    fi
    ctest_stage_fuzz_all "$@"' fuzz-run "$jobs" "$corpora" "$seconds" "$findings" "$runs" "$input_seconds" \
      "$ctest_stage_fuzz_cap" "${ctest_stage_fuzz_list[@]}" </dev/null &
  ctest_stage_fuzz_group=$!
  set "$monitor"
  return 0
}

# ctest_stage_fuzz_stop: stops the fuzzers that ctest_stage_fuzz_start started and whose results were
# not taken (the command's end, however it ends, or an interrupt), and removes what they left but the
# findings folder's inputs.
ctest_stage_fuzz_stop() {
  [ -n "${ctest_stage_fuzz_runs:-}" ] || return 0
  if [ -n "${ctest_stage_fuzz_group:-}" ]; then
    ctest_stage_end_group "$ctest_stage_fuzz_group"
    ctest_stage_reap "$ctest_stage_fuzz_group" 2>/dev/null || true
    ctest_stage_fuzz_group=""
  fi
  rm -rf "$ctest_stage_fuzz_runs"
  ctest_stage_fuzz_runs=""
  find "$ctest_stage_fuzz_findings" -depth -type d -empty -delete 2>/dev/null || true
}

# ctest_stage_fuzz_all JOBS CORPUS-FOLDER SECONDS FINDINGS-FOLDER RUNS-FOLDER INPUT-SECONDS CAP
# FUZZER...: runs the fuzzers, JOBS at a time, and waits for the last (ctest_stage_fuzz_one).
ctest_stage_fuzz_all() {
  local jobs="$1" corpora="$2" seconds="$3" findings="$4" runs="$5" input_seconds="$6" cap="$7" fuzzer
  shift 7
  for fuzzer in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    ctest_stage_fuzz_one "$fuzzer" "$corpora" "$seconds" "$findings" "$runs" "$input_seconds" "$cap" &
  done
  wait
  echo "$SECONDS" >"$runs/all.seconds"
}

# ctest_stage_fuzz_finish: waits for the fuzzers that ctest_stage_fuzz_start started, and records
# their results: the rest of ctest_stage_fuzz. ctest_stage_fuzz_ran is then how many seconds they ran,
# from the first one's start to the last one's end.
ctest_stage_fuzz_finish() {
  local runs="$ctest_stage_fuzz_runs" findings="$ctest_stage_fuzz_findings" seconds="$ctest_stage_fuzz_seconds"
  local corpora="$ctest_stage_fuzz_corpora" input_seconds="$ctest_stage_fuzz_input_seconds" cap="$ctest_stage_fuzz_cap"
  local fuzzer name status finding inputs elapsed how passed=0 failed=0
  wait "$ctest_stage_fuzz_group" 2>/dev/null || true
  # Also where this shell is not the one that started them (a subshell cannot wait for them): until
  # the session's first process, which waits for every fuzzer, has ended.
  while ps -o stat= -p "$ctest_stage_fuzz_group" 2>/dev/null | grep -qv '^Z'; do sleep 0.5; done
  # What a fuzzer left running in the group after its run (a child of its own) ends with it.
  ctest_stage_end_group "$ctest_stage_fuzz_group"
  ctest_stage_fuzz_group=""
  # shellcheck disable=SC2034  # read by the command that sources this file
  ctest_stage_fuzz_ran="$(cat "$runs/all.seconds" 2>/dev/null || echo 0)"
  for fuzzer in "${ctest_stage_fuzz_list[@]}"; do
    name="$(basename "$fuzzer")"
    status="$(cat "$runs/$name.status" 2>/dev/null || echo "none")"
    elapsed="$(cat "$runs/$name.seconds" 2>/dev/null || echo 0)"
    finding="$(grep -E -A5 -m1 "$ctest_stage_fuzz_finding" "$runs/$name.log" 2>/dev/null | grep -vE '^=+$' \
      | head -n 6 | cut -c1-300 || true)"
    if [ -e "$runs/$name.seedless" ]; then
      echo "$name (no folder $corpora/${name#fuzz-}): it ran from nothing" >>"$ctest_stage_state/seedless"
    fi
    if [ "$status" = 0 ] && [ -z "$finding" ]; then
      echo "-- $name: ${seconds}s, no finding"
      passed=$((passed + 1))
      rm -rf "${findings:?}/$name"
      continue
    fi
    failed=$((failed + 1))
    echo "-- $name: FAILED"
    tail -n 60 "$runs/$name.log" 2>/dev/null || true
    cp "$runs/$name.log" "$findings/$name/$name.log" 2>/dev/null || true
    inputs="$(find "$findings/$name" -type f ! -name "$name.log" | sort)"
    if grep -qE "$ctest_stage_report_line" <<<"$finding"; then
      echo "fuzz: $name: $(grep -m1 -E "$ctest_stage_report_line" <<<"$finding")" >>"$ctest_stage_state/reports"
    fi
    # timeout(1) ends with 124 when it stopped the fuzzer, with 137 when it had to kill it.
    if [ "$status" = 124 ] || { [ "$status" = 137 ] && [ "$elapsed" -ge "$cap" ]; }; then
      how="it ran past the wall-clock cap of ${cap}s and was stopped"
    elif grep -q 'ERROR: libFuzzer: timeout' <<<"$finding"; then
      how="it hangs: an input ran past the limit of ${input_seconds}s"
    elif [ "$status" = 0 ]; then how="it ended with status 0, but its log holds a finding"
    else how="it ended with status $status"; fi
    {
      echo "why fuzz: $name failed ($how):"
      if [ -n "$finding" ]; then printf '%s\n' "$finding" | sed 's/^/  /'
      else tail -n 3 "$runs/$name.log" 2>/dev/null | sed 's/^/  /'; fi
      if [ -n "$inputs" ]; then printf '%s\n' "$inputs" | sed 's/^/  its input: /'
      else echo "  no input was kept (the fuzzer wrote none)"; fi
      echo "  its log: $findings/$name/$name.log"
    } >>"$ctest_stage_state/digest"
  done
  echo "$passed $failed 0" >>"$ctest_stage_state/counts"
  rm -rf "$runs"
  ctest_stage_fuzz_runs=""
  if [ "$failed" -gt 0 ]; then
    echo "fuzz: the failing fuzzers' inputs and logs are kept in $findings" >>"$ctest_stage_state/digest"
    return 1
  fi
  rmdir "$findings" 2>/dev/null || true
  return 0
}

# One fuzzer's run (in the background): its log and status into RUNS-FOLDER, its findings into
# FINDINGS-FOLDER/NAME/. It runs in a folder of its own in RUNS-FOLDER, the copy of its seeds, where
# libFuzzer keeps what it finds new, and which is removed after. At the wall-clock cap it gets SIGABRT,
# on which libFuzzer writes the input it was running, and SIGKILL 10 s later.
ctest_stage_fuzz_one() {
  local fuzzer="$1" corpora="$2" seconds="$3" findings="$4" runs="$5" input_seconds="$6" cap="$7"
  local name work status=0 started="$SECONDS"
  name="$(basename "$fuzzer")"
  work="$runs/$name.corpus"
  mkdir -p "$work" "$findings/$name"
  if [ -d "$corpora/${name#fuzz-}" ]; then cp -r "$corpora/${name#fuzz-}"/. "$work"/; else : >"$runs/$name.seedless"; fi
  (cd "$work" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 timeout --foreground -s ABRT -k 10 "$cap" \
      "$fuzzer" -max_total_time="$seconds" -timeout="$input_seconds" -print_final_stats=0 \
      -artifact_prefix="$findings/$name/" "$work") >"$runs/$name.log" 2>&1 || status=$?
  echo "$((SECONDS - started))" >"$runs/$name.seconds"
  echo "$status" >"$runs/$name.status"
  rm -rf "$work"
}

# ctest_stage_trap: makes SIGINT (Ctrl-C, to the terminal's process group), SIGTERM (to the command
# alone, as runners stop a job), SIGHUP (its terminal closed) and SIGPIPE (the reader of its output
# gone, as a `| tee` that the same Ctrl-C ended) stop the command: the ctest run or the fuzzers it
# waits for are ended with everything they started, what was known of the run goes to the record, and
# the command exits with 128 + the signal's number, its EXIT trap closing with ctest_stage_close,
# which says which stage was interrupted. An interrupted test is never run again: ctest itself is
# stopped. ctest and its tests run in a session of their own, which no signal to the terminal reaches:
# a command that died of its signal would leave them running.
ctest_stage_trap() {
  ctest_stage_interrupted=""
  local signal
  # shellcheck disable=SC2064  # each trap names its own signal now
  for signal in INT TERM HUP PIPE; do trap "ctest_stage_interrupt $signal" "$signal"; done
}

ctest_stage_interrupt() {
  local status=0
  # The output may be gone (a closed terminal, a reader that Ctrl-C ended too): from here on a line
  # that cannot be written is lost, and neither it nor its failed write stops the clean-up.
  trap '' INT TERM HUP PIPE
  set +e
  ctest_stage_interrupted="$1"
  echo "== interrupted (SIG$1): stopping the run" 2>/dev/null || exec >/dev/null 2>&1
  if [ -n "${ctest_stage_run_pid:-}" ]; then
    ctest_stage_end_group "$ctest_stage_run_pid"
    ctest_stage_reap "$ctest_stage_run_pid" 2>/dev/null || status=$?
    ctest_stage_run_end "$status" || true
  elif [ -n "${ctest_stage_run_log:-}" ]; then
    # Interrupted while its record was being read.
    rm -rf "$ctest_stage_run_log" "$ctest_stage_run_log.left" "$ctest_stage_run_folders"
  fi
  ctest_stage_fuzz_stop
  exit $((128 + $(kill -l "$1")))
}

# ctest_stage_close STATUS LAST-STAGE STAGES...: the command's closing lines. STATUS is the command's
# status and LAST-STAGE the stage it reached; a failure names that stage and those that were not run
# after it.
ctest_stage_close() {
  local status="$1" last="$2" stage reached=0
  shift 2
  local later=()
  for stage in "$@"; do
    if [ "$reached" = 1 ]; then later+=("$stage"); elif [ "$stage" = "$last" ]; then reached=1; fi
  done
  if [ -n "${ctest_stage_interrupted:-}" ]; then
    echo "interrupted during $last${later[*]:+; not run: ${later[*]}}"
  elif [ "$status" -eq 0 ]; then echo "all stages passed: $*"
  elif [ "${#later[@]}" -gt 0 ]; then echo "stage $last failed; not run: ${later[*]}"
  else echo "stage $last failed"; fi
  ctest_stage_summary
}

ctest_stage_summary() {
  local passed=0 failed=0 skipped=0 interrupted=0 p f s i
  while read -r p f s i; do
    passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s)); interrupted=$((interrupted + ${i:-0}))
  done <"$ctest_stage_state/counts"
  sed 's/^/needed a second run: /' "$ctest_stage_state/reruns"
  sed 's/^/skipped: /' "$ctest_stage_state/skips"
  sed 's/^/no seed inputs: /' "$ctest_stage_state/seedless"
  sed 's/^/sanitizer report (fails its stage whatever a second run did): /' "$ctest_stage_state/reports"
  sed 's/^/interrupted, no result: /' "$ctest_stage_state/interrupted"
  echo "$(wc -l <"$ctest_stage_state/reruns" | tr -d ' ') needed a second run"
  if [ "$interrupted" -eq 0 ]; then echo "$passed passed, $failed failed, $skipped skipped"
  else echo "$passed passed, $failed failed, $skipped skipped, $interrupted interrupted"; fi
  sed 's/^/time: /' "$ctest_stage_state/times"
  echo "time: the whole command: $(ctest_stage_minutes "$((SECONDS - ${ctest_stage_began:-$SECONDS}))")"
  # Last, where a short tail of the log is all a reader may see: why each failed test failed.
  head -n 60 "$ctest_stage_state/digest"
}
