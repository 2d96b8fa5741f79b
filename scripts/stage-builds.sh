# shellcheck shell=bash
# The test command's builds, sourced by scripts/test.sh (and by the test that runs them with builds of
# its own). Each stage's build runs while the stage before it tests: many of those tests wait on child
# processes, sockets and the assistants' programs, and the cores they leave idle build the next
# variant. The builds ahead run one after another, in the stages' order, at the lowest CPU priority,
# so that they take only what the tests leave; a stage starts its tests only once its own build is
# done, and a failed build fails its stage when that stage comes. A build that a stage waits for gets
# the command's own priority back (on a machine busy with other work it would barely move at the
# lowest); where that is not allowed (only a privileged user may raise a priority), the build ahead
# is stopped and the stage finishes it itself, Ninja going on from what was done.
# Each build ahead runs in a session of its own: where the kernel groups processes by session for
# the scheduler (autogroups, on by default in most distributions' kernels), a nice value ranks a
# process only within its session, and the tests, which run in sessions of their own, would share
# the machine half and half with a build "at the lowest priority". The build's session is therefore
# given the same priority as a group, and the command's own back with it.
#   stage_builds_begin FOLDER STAGE...  the run's stages in order, and a folder for the builds' logs
#                                       (FOLDER/STAGE.log, the whole output of that stage's build);
#   stage_build STAGE                   makes STAGE's build ready: waits for it when it is being built
#                                       ahead, or builds it now; prints its output; then starts the
#                                       builds of the stages after it, if they have not started yet;
#                                       non-zero when the build failed;
#   stage_ready STAGE                   stage_build, and where the build failed, the summary's record
#                                       (scripts/ctest-stage.sh) names its failed targets and first
#                                       error, from its log;
#   stage_builds_stop                   stops the builds ahead and a stage's own build (the command's
#                                       end, however it ends).
# STAGE_BUILD_COMMAND (default stage_build_command) names the function that builds one stage; the
# default one runs scripts/build.sh of the checkout in $root.

# Builds the variant that STAGE runs, and only what it runs.
# shellcheck disable=SC2154  # root: the checkout, set by the script that sources this one
stage_build_command() {
  case "$1" in
    plain|asan) bash "$root/scripts/build.sh" "$1" ;;
    tsan)
      # Only the test folders that hold concurrency tests are built under TSan: the others never run.
      local tsan_targets
      tsan_targets="$(grep -l 'Concurrency' "$root"/Tests/*Tests/*.cpp 2>/dev/null \
        | xargs -r -n1 dirname | xargs -r -n1 basename | sort -u | tr '\n' ' ')"
      CORVANE_BUILD_TARGETS="${tsan_targets:-corvane-probe}" bash "$root/scripts/build.sh" tsan ;;
    fuzz) CORVANE_BUILD_TARGETS=corvane-fuzzers bash "$root/scripts/build.sh" fuzz ;;
    *) echo "unknown stage: $1" >&2; return 2 ;;
  esac
}

stage_builds_begin() {
  stage_builds_folder="$1"; shift
  stage_builds_stages=("$@")
  stage_builds_ahead_pid=""
  mkdir -p "$stage_builds_folder"
}

# Builds, one after another, the stages after the given one, at the lowest CPU priority, each into
# FOLDER/STAGE.log with its exit status in FOLDER/STAGE.status; the first that fails ends the chain.
# Its own process group, so that stopping it stops every compiler it started.
stage_builds_ahead() {
  local after="$1" stage later=() seen=0
  for stage in "${stage_builds_stages[@]}"; do
    if [ "$seen" = 1 ] && [ ! -e "$stage_builds_folder/$stage.status" ]; then later+=("$stage"); fi
    [ "$stage" = "$after" ] && seen=1
  done
  [ "${#later[@]}" -gt 0 ] || return 0
  set -m
  (
    set +e
    # As many compiles at once as cores: the tests beside them need their memory.
    export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
    for stage in "${later[@]}"; do
      # Each at the lowest priority, also after a stage gave the one before it the command's own.
      renice -n 19 -p "$BASHPID" >/dev/null 2>&1
      stage_builds_in_own_session "${STAGE_BUILD_COMMAND:-stage_build_command}" "$stage" \
        >"$stage_builds_folder/$stage.log" 2>&1
      status=$?
      rm -f "$stage_builds_folder/$stage.session"
      echo "$status" >"$stage_builds_folder/$stage.status.part"
      mv "$stage_builds_folder/$stage.status.part" "$stage_builds_folder/$stage.status"
      [ "$status" -eq 0 ] || break
    done
  ) </dev/null >>"$stage_builds_folder/ahead.log" 2>&1 &
  stage_builds_ahead_pid=$!
  set +m
}

# stage_builds_in_own_session COMMAND STAGE: runs COMMAND STAGE (a function is passed on to it) in a
# session of its own, whose scheduling group takes the lowest priority, and waits for it. The session's
# id goes to FOLDER/STAGE.session while it builds: stopping the builds ends every process of that
# session, also when the chain that started it was killed first (SIGTERM to the command and its
# subshells at once, as `pkill -f` sends it) and its processes went to init.
stage_builds_in_own_session() {
  local command="$1"
  if declare -F "$command" >/dev/null; then export -f "${command?}"; fi
  # shellcheck disable=SC2016  # expanded by the session's own shell
  root="${root:-}" session_file="$stage_builds_folder/$2.session" setsid "$BASH" -c '
    echo "$$" >"$session_file"
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -e /proc/self/autogroup ] || break
      { echo 19 >/proc/self/autogroup; } 2>/dev/null && break
      sleep 0.1
    done
    "$@"' stage-build "$@"
}

# stage_builds_set_group_nice NICE PID...: gives NICE to the scheduling group (autogroup) of each of
# the processes, other than the command's own group. The kernel takes one such change a tenth of a
# second from a user without privileges: a refused one is tried again.
stage_builds_set_group_nice() {
  local nice="$1" pid group own seen=" "
  shift
  own="$(cut -d' ' -f1 "/proc/$$/autogroup" 2>/dev/null)" || return 0
  for pid in "$@"; do
    group="$(cut -d' ' -f1 "/proc/$pid/autogroup" 2>/dev/null)" || continue
    if [ -z "$group" ] || [ "$group" = "$own" ]; then continue; fi
    case "$seen" in *" $group "*) continue ;; esac
    seen="$seen$group "
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      { echo "$nice" >"/proc/$pid/autogroup"; } 2>/dev/null && break
      sleep 0.1
    done
  done
  return 0
}

# The nice of the command's own scheduling group (0 where the kernel has none).
stage_builds_own_group_nice() {
  local nice
  nice="$(sed -n 's/.* nice \(-\{0,1\}[0-9]\{1,\}\)$/\1/p' "/proc/$$/autogroup" 2>/dev/null)"
  echo "${nice:-0}"
}

stage_build() {
  local stage="$1" status tree monitor
  local log="$stage_builds_folder/$stage.log" done_file="$stage_builds_folder/$stage.status"
  # Built ahead, or being built: wait for it, at the command's own priority. When the builds ahead
  # ended without reaching it (one before it failed, or they were stopped), it is built here.
  if [ ! -e "$done_file" ] && [ -n "$stage_builds_ahead_pid" ] && kill -0 "$stage_builds_ahead_pid" 2>/dev/null; then
    # The builds ahead first (whether it may be done at all), then every process they started:
    # Ninja runs each compiler in a process group of its own.
    if renice -n "$(nice)" -p "$stage_builds_ahead_pid" >/dev/null 2>&1; then
      tree="$(stage_builds_members "$stage_builds_ahead_pid")"
      # Its scheduling group before its processes: a process at the command's priority is then in a
      # group at the command's priority too.
      # shellcheck disable=SC2086  # the processes are words
      stage_builds_set_group_nice "$(stage_builds_own_group_nice)" $tree
      # shellcheck disable=SC2086
      renice -n "$(nice)" -p $tree >/dev/null 2>&1 || true
    elif [ ! -e "$done_file" ]; then
      # Refused: stopped, unless it ended meanwhile (its status is recorded as it ends), when what it
      # built and its log stand.
      stage_builds_stop
    fi
  fi
  while [ ! -e "$done_file" ] && [ -n "$stage_builds_ahead_pid" ] && kill -0 "$stage_builds_ahead_pid" 2>/dev/null; do
    sleep 1
  done
  # The priority given back above may have reached the build of a later stage, started meanwhile:
  # the builds that go on ahead go on at the lowest again (the chain first, so that what it starts
  # from now on inherits it).
  if [ -e "$done_file" ] && [ -n "$stage_builds_ahead_pid" ] && kill -0 "$stage_builds_ahead_pid" 2>/dev/null; then
    renice -n 19 -p "$stage_builds_ahead_pid" >/dev/null 2>&1 || true
    tree="$(stage_builds_members "$stage_builds_ahead_pid")"
    # shellcheck disable=SC2086  # the processes are words
    renice -n 19 -p $tree >/dev/null 2>&1 || true
    # shellcheck disable=SC2086
    stage_builds_set_group_nice 19 $tree
  fi
  if [ -e "$done_file" ]; then
    cat "$log"
    status="$(cat "$done_file")"
  else
    # In the background and waited for: bash runs a signal's trap only once the command in the
    # foreground has ended, and a build takes minutes; the interrupt then ends this build too
    # (stage_builds_stop).
    # A process group of its own, which outlives the subshell that leads it: stopping the build ends
    # the group, also where that subshell was killed first.
    [[ $- == *m* ]] && monitor=-m || monitor=+m
    set -m
    (set -o pipefail; "${STAGE_BUILD_COMMAND:-stage_build_command}" "$stage" 2>&1 | tee "$log") &
    stage_build_here_pid=$!
    set "$monitor"
    status=0
    wait "$stage_build_here_pid" || status=$?
    stage_build_here_pid=""
    echo "$status" >"$done_file"
  fi
  [ "$status" -eq 0 ] || return "$status"
  if [ -z "$stage_builds_ahead_pid" ] || ! kill -0 "$stage_builds_ahead_pid" 2>/dev/null; then
    stage_builds_ahead "$stage"
  fi
  return 0
}

stage_ready() {
  local status=0
  stage_build "$1" || status=$?
  if [ "$status" -ne 0 ]; then
    ctest_stage_build_failed "$1" "$status" "$stage_builds_folder/$1.log"
    return "$status"
  fi
}

# The processes of a build: PID and every process below it, the processes of the group PID leads,
# and those of the sessions that the builds ahead recorded (FOLDER/STAGE.session); one a line.
stage_builds_members() {
  local sessions="" file
  for file in "${stage_builds_folder:-/nonexistent}"/*.session; do
    [ -f "$file" ] && sessions="$sessions $(cat "$file" 2>/dev/null)"
  done
  ps -e -o pid= -o ppid= -o pgid= -o sid= | awk -v top="$1" -v sessions="$sessions" '
    BEGIN { n = split(sessions, list, " "); for (i = 1; i <= n; i++) if (list[i] != "") session[list[i]] = 1 }
    { parent[$1] = $2; if ($3 == top || ($4 in session)) member[$1] = 1 }
    END { for (pid in parent) { up = pid
            while (up != top && (up in parent) && up > 1) up = parent[up]
            if (up == top || (pid in member)) print pid } }'
}

# Stops the builds ahead, and a stage's own build that was interrupted, and waits until every process
# they started has ended: the compilers too, which Ninja runs in process groups of their own and stops
# when it is stopped; what has not ended after 10 s is killed. A build that its stage then finishes
# itself, and the command's end, find none left.
stage_builds_stop() {
  if [ -n "${stage_build_here_pid:-}" ]; then
    stage_builds_end "$stage_build_here_pid"
    stage_build_here_pid=""
  fi
  if [ -n "${stage_builds_ahead_pid:-}" ]; then
    stage_builds_end "$stage_builds_ahead_pid"
    stage_builds_ahead_pid=""
  fi
  [ -z "${stage_builds_folder:-}" ] || rm -f "$stage_builds_folder"/*.session
}

# stage_builds_end PID: SIGTERM to a build's process group where it leads one, to every process below
# it and to the recorded sessions of the builds ahead (stage_builds_members), then waits for them all,
# itself among them, for 10 s at the most before SIGKILL (and 2 s more for the killed ones to go): a
# stop never waits on a build that is slow to end. They are watched, not waited for with `wait`: after
# an interrupt bash's `wait` for a child that had already ended could block until some other child
# ended. A child that ended stays a zombie until the shell reaps it.
stage_builds_end() {
  local tree
  tree="$1 $(stage_builds_members "$1" | tr '\n' ' ')"
  kill -TERM -- "-$1" 2>/dev/null || true
  # shellcheck disable=SC2086  # the processes are words
  kill -TERM $tree 2>/dev/null || true
  # shellcheck disable=SC2086
  tree="$(stage_builds_alive 100 $tree)"
  # shellcheck disable=SC2086
  [ -z "$tree" ] || { kill -KILL $tree 2>/dev/null || true; stage_builds_alive 20 $tree >/dev/null; }
}

# stage_builds_alive TENTHS PID...: watches the processes until each has ended or is a zombie, TENTHS
# tenths of a second at the most, and prints those still running.
stage_builds_alive() {
  local tenths="$1" waited=0 tree list
  shift
  tree="$* "
  while [ -n "${tree// /}" ] && [ "$waited" -lt "$tenths" ]; do
    list="${tree% }"
    tree="$(ps -o pid= -o stat= -p "${list// /,}" 2>/dev/null | awk '$2 !~ /^Z/ { printf "%s ", $1 }' || true)"
    [ -z "$tree" ] || { sleep 0.1; waited=$((waited + 1)); }
  done
  printf '%s' "$tree"
}
