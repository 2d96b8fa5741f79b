#!/usr/bin/env bash
# Runs the test command's build schedule (scripts/stage-builds.sh) with builds of its own that note
# when they start and end and at what CPU priority, and that wait for the test to let them finish or
# fail: the next stage's build starts as soon as a stage's build is done, at the lowest priority, the
# builds ahead run one at a time in the stages' order, a build that a stage waits for finishes at the
# command's own priority, a build ahead that fails fails its stage when that stage comes and no build
# after it starts, a first build that fails starts none, and stopping the schedule ends a build that
# is running and waits for its compilers, also one that ends after the build; a failed build's stage
# names its first error in the summary's record. Every case runs
# twice: with the system's renice (root raises the priority of a build it waits for; another user may
# not, and that build is stopped and finished here), and with a renice that refuses every raise, so
# that both ways are taken whoever runs the test. Where the kernel has scheduling groups (autogroups),
# a build ahead runs in a group of its own at the lowest priority, and the build a stage waits for
# finishes at the command's own.
#   StageBuildsTests.sh SOURCE-FOLDER
set -uo pipefail
root="$(cd "${1:?usage: StageBuildsTests.sh SOURCE-FOLDER}" && pwd)"
work="$(mktemp -d)"
# shellcheck source=scripts/stage-builds.sh
source "$root/scripts/stage-builds.sh"
# shellcheck source=scripts/ctest-stage.sh
source "$root/scripts/ctest-stage.sh"
trap 'stage_builds_stop; rm -rf "$work"' EXIT
# A pause without a process of its own, as the waits below take many and each process is a wait for
# a busy machine's scheduler: a read that times out on a pipe nobody writes to; where that read cannot
# be made, a sleep. The builds ahead's shells are given it.
mkfifo "$work/never"
exec {never}<>"$work/never"
export never
pause() {
  local status=0
  read -r -t "$1" -u "$never" _ 2>/dev/null || status=$?
  [ "$status" -gt 128 ] || sleep "$1"
}
export -f pause

# A stage's build: notes its start and priority, says what it builds, and has its work done by a
# process in a process group of its own, as Ninja has a compiler, which it stops when it is stopped,
# as Ninja does. The work waits (at most 60 s) until the test lets it end, or where the test says so
# until its priority has been raised, and notes its priority then; the build fails when the test said so. Where the test says so, the work takes a second to end
# when it is stopped, and the build does not wait for it.
fake_build() {
  local stage="$1" worker=""
  if [ -e "$case_folder/slow-stop-$stage" ]; then
    trap '[ -z "$worker" ] || kill -TERM -- "-$worker" 2>/dev/null; exit 143' TERM
  else
    trap '[ -z "$worker" ] || { kill -TERM -- "-$worker" 2>/dev/null; wait "$worker"; }; exit 143' TERM
  fi
  cat /proc/self/autogroup >"$case_folder/group-start-$stage" 2>/dev/null
  # A build ahead in a group at the lowest priority barely moves beside a busy machine's other work
  # (the tests that run beside this one): once it has noted its group, it gives the group a middle
  # priority, which a stage that waits for it raises to the command's own.
  local group
  group="$(cut -d' ' -f1 /proc/self/autogroup 2>/dev/null)"
  if [ -n "$group" ] && [ "$group" != "$own_group" ]; then
    for _ in 1 2 3 4 5 6 7 8 9 10; do { echo 10 >/proc/self/autogroup; } 2>/dev/null && break; sleep 0.1; done
  fi
  echo "start $stage $(nice)" >>"$case_folder/events"
  echo "building $stage"
  set -m
  (
    [ ! -e "$case_folder/slow-stop-$stage" ] || trap 'sleep 1; echo "stopped $stage" >>"$case_folder/events"; exit 143' TERM
    : >"$case_folder/ready-$stage"
    waited=0
    while [ ! -e "$case_folder/let-$stage" ] && [ "$waited" -lt 1200 ]; do
      if [ -e "$case_folder/end-when-raised-$stage" ] && [ "$(nice)" != 19 ]; then break; fi
      pause 0.05; waited=$((waited + 1))
    done
    cat /proc/self/autogroup >"$case_folder/group-end-$stage" 2>/dev/null
    echo "end $stage $(nice)" >>"$case_folder/events"
  ) &
  worker=$!
  set +m
  echo "$worker" >"$case_folder/pid-$stage"
  wait "$worker"
  trap - TERM
  [ ! -e "$case_folder/fail-$stage" ]
}
STAGE_BUILD_COMMAND=fake_build
failures=0
check() {  # check DESCRIPTION CONDITION...
  local description="$1"; shift
  if ! "$@"; then
    echo "$case_name: $description"
    sed 's/^/  | /' "$case_folder/events" 2>/dev/null
    failures=$((failures + 1))
  fi
}
begin_case() {  # begin_case NAME STAGE...
  case_name="$1"; shift
  case_folder="$work/$case_name"
  # The builds ahead run in a shell of their own, which is given the build function and this.
  export case_folder
  mkdir -p "$case_folder"
  : >"$case_folder/events"
  stage_builds_begin "$case_folder/logs" "$@"
}
let_end() { : >"$case_folder/let-$1"; }
# Waits (at most 30 s) for a line in the events.
eventually_noted() {
  local waited=0
  until noted "$1"; do
    [ "$waited" -lt 600 ] || return 1
    pause 0.05; waited=$((waited + 1))
  done
}
# Waits (at most 30 s) until a build ahead has recorded its status: its end is noted a moment before.
eventually_recorded() {
  local waited=0
  until [ -e "$case_folder/logs/$1.status" ]; do
    [ "$waited" -lt 600 ] || return 1
    pause 0.05; waited=$((waited + 1))
  done
}
# The schedule's renice; with refuse_raising=1, one that refuses any priority but the lowest, as the
# system's does for a user who may not raise one.
refuse_raising=0
renice() {
  if [ "$refuse_raising" = 1 ] && [ "$1" = "-n" ] && [ "$2" != 19 ]; then
    echo "renice: failed to set priority: Permission denied" >&2
    return 1
  fi
  command renice "$@"
}
# group_is WHEN-STAGE WHOSE NICE: the scheduling group that a build was in at its start or end
# ("start-b", "end-b") was the command's own group ("own"), another ("other") or either ("any"),
# with that nice. Where the kernel has no such groups there is nothing to check.
own_group="$(cut -d' ' -f1 "/proc/$$/autogroup" 2>/dev/null)"
export own_group
own_group_nice="$(sed -n 's/.* nice //p' "/proc/$$/autogroup" 2>/dev/null)"
group_is() {
  [ -n "$own_group" ] || return 0
  local line group
  line="$(cat "$case_folder/group-$1" 2>/dev/null)"
  group="${line%% *}"
  case "$2" in
    own) [ "$group" = "$own_group" ] ;;
    other) [ -n "$group" ] && [ "$group" != "$own_group" ] ;;
    any) [ -n "$group" ] ;;
  esac && [ "${line##* nice }" = "$3" ]
}
# Whether the events hold a line (read by the shell itself: the waits above ask often).
noted() {
  local line
  while IFS= read -r line; do [ "$line" != "$1" ] || return 0; done <"$case_folder/events"
  return 1
}
events_are() { [ "$(cat "$case_folder/events")" = "$1" ]; }
# As the command calls it, in this shell; leaves its status in $status and its output in $output.
build() {
  stage_build "$1" >"$case_folder/output-$1" 2>&1
  status=$?
  output="$(cat "$case_folder/output-$1")"
}
run_cases() {  # run_cases WAY: "system" or "refused", the renice the cases run with
  local way="$1"
  begin_case "$way-ahead" a b c
  let_end a
  build a
  check "the first stage's build runs at once and passes" test "$status" -eq 0
  check "its output is shown" test "$output" = "building a"
  check "the next stage's build starts while the first stage would test, at the lowest priority" \
    eventually_noted "start b 19"
  sleep 0.3
  check "the stage after it waits for it" bash -c "! grep -q 'start c' '$case_folder/events'"
  check "the build ahead runs in a scheduling group of its own, at the lowest priority" group_is start-b other 19
  let_end b
  eventually_noted "end b 19"
  eventually_recorded b
  build b
  check "a stage whose build ran ahead finds it done and passes" test "$status" -eq 0
  check "its output is shown when its stage comes" test "$output" = "building b"
  let_end c
  check "the builds ahead ran one after another, in the stages' order" eventually_noted "end c 19"
  eventually_recorded c
  build c
  check "the last stage's build ran ahead too" test "$status" -eq 0
  check "each build ran once" events_are "start a $own_priority
end a $own_priority
start b 19
end b 19
start c 19
end c 19"
  stage_builds_stop

  begin_case "$way-failing" a b c
  let_end a; let_end b; let_end c; : >"$case_folder/fail-b"
  build a
  eventually_noted "end b 19"
  eventually_recorded b
  build b
  check "a build ahead that failed fails its stage" test "$status" -ne 0
  check "with its output" test "$output" = "building b"
  sleep 0.3
  check "no build starts after a failed one" bash -c "! grep -q 'start c' '$case_folder/events'"
  stage_builds_stop

  begin_case "$way-failing-named" a b
  let_end a; let_end b; : >"$case_folder/fail-b"
  ctest_stage_begin "$case_folder/record"
  stage_ready a >/dev/null 2>&1
  eventually_noted "end b 19"
  eventually_recorded b
  echo "b.cpp:3:5: error: 'y' was not declared in this scope" >>"$case_folder/logs/b.log"
  stage_ready b >/dev/null 2>&1
  status=$?
  check "a stage whose build ahead failed fails when it comes" test "$status" -ne 0
  check "the summary says that its build failed, with the first error of the build's log" \
    grep -qx "why b: the build failed (exit status 1):" "$case_folder/record/digest"
  check "and the error itself" grep -q "b.cpp:3:5: error: 'y' was not declared" "$case_folder/record/digest"
  check "the failed build counts as a failure" grep -qx "0 1 0" "$case_folder/record/counts"
  stage_builds_stop

  begin_case "$way-first-fails" a b
  let_end a; let_end b; : >"$case_folder/fail-a"
  build a
  check "a first build that fails fails its stage" test "$status" -ne 0
  sleep 0.3
  check "and starts no build ahead" events_are "start a $own_priority
end a $own_priority"
  stage_builds_stop

  begin_case "$way-waited" a b c
  let_end a
  build a
  eventually_noted "start b 19"
  # The stage comes while its build is still running, which ends once the stage has raised its
  # priority (or, where that is refused, once the stage has built it itself at its own).
  : >"$case_folder/end-when-raised-b"
  build b
  check "a stage that waits for its build ahead passes when it passes" test "$status" -eq 0
  check "with its output" test "$output" = "building b"
  # Where the waiting build's priority may be raised it is; elsewhere it is stopped and finished here.
  check "the build it waited for finished at the command's own priority, its compilers too" noted "end b $own_priority"
  check "and its scheduling group at the command's own group's" group_is end-b any "$own_group_nice"
  let_end c
  check "the builds after it are at the lowest priority again" eventually_noted "start c 19"
  check "in a scheduling group of their own at the lowest" group_is start-c other 19
  stage_builds_stop

  begin_case "$way-stopped" a b
  # As the command runs it: where any command that fails ends it, a pipeline's too.
  (
    set -euo pipefail
    let_end a
    build a
    eventually_noted "start b 19"
    waited=0
    until [ -s "$case_folder/pid-b" ] || [ "$waited" -ge 600 ]; do pause 0.05; waited=$((waited + 1)); done
    stage_builds_stop
    : >"$case_folder/stopped"
  )
  build_pid="$(cat "$case_folder/pid-b")"
  check "stopping the schedule ends normally where any command that fails would end the command" test -e "$case_folder/stopped"
  # Ended: gone, or a zombie that its parent has not reaped yet (kill -0 still finds a zombie).
  check "stopping the schedule ends the build that is running" \
    bash -c "! ps -o stat= -p $build_pid | grep -qv '^Z'"
  check "before it could end by itself" bash -c "! grep -q '^end b' '$case_folder/events'"
}
own_priority="$(nice)"
run_cases system
refuse_raising=1
run_cases refused
refuse_raising=0

begin_case stopped-slowly a b
let_end a
: >"$case_folder/slow-stop-b"
build a
eventually_noted "start b 19"
waited=0
until { [ -s "$case_folder/pid-b" ] && [ -e "$case_folder/ready-b" ]; } || [ "$waited" -ge 600 ]; do
  pause 0.05; waited=$((waited + 1))
done
build_pid="$(cat "$case_folder/pid-b")"
stage_builds_stop
# Ended: gone, or a zombie that nobody has reaped yet (an orphan, where the system's first process
# does not reap).
check "stopping the schedule waits for a compiler that ends after its build" \
  bash -c "! ps -o stat= -p $build_pid | grep -qv '^Z'"
check "which ended as it was told to" noted "stopped b"

[ "$failures" -eq 0 ] || exit 1
echo "the builds ahead started, waited, failed and stopped as they should"
