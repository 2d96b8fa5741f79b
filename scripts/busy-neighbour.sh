#!/usr/bin/env bash
# Runs a command beside a busy neighbour: one process per core that this script may run on (its CPU
# affinity; under `taskset -c 0,1` two) spins at the command's own priority for as long as the
# command runs, so that the command's processes get only a share of those cores, as on a machine
# that is busy with something else. The command's status is this script's.
set -euo pipefail
neighbours=()
for _ in $(seq "$(nproc)"); do
  yes >/dev/null &
  neighbours+=("$!")
done
status=0
"$@" || status=$?
kill "${neighbours[@]}" 2>/dev/null || true
wait "${neighbours[@]}" 2>/dev/null || true
exit "$status"
