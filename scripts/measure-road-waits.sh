#!/usr/bin/env bash
# Measures what a person waits for on each delivery road with the real assistants: a person's open
# Claude Code session sends messages one at a time, and the receiving side is an open Claude Code
# session (claude), the interactive Codex showing the thread (codex) or no conversation open, the
# real Claude Code headless as the worker (worker). Prints, per road, each message's send -> asked and
# reply -> asked in seconds, then p50/p95/max (Tests/EndToEndTests/Helpers/RoadWaits.cpp says what
# each figure spans). A measurement to compare builds with, not a test: it checks nothing against a
# bound. Use the plain build for figures; asan is for looking at a fault.
#   scripts/measure-road-waits.sh [plain|asan] [claude] [codex] [worker]   (default plain, all three;
#                                                                           builds what it needs)
# CORVANE_ROAD_WAITS_MESSAGES (30) sets the messages per road. The real tools are those that
# scripts/install-claude-cli.sh installs (run first here; a second run installs nothing).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
variant="${1:-plain}"
shift || true
roads=("$@")
[ "${#roads[@]}" -gt 0 ] || roads=(claude codex worker)
filter=""
for road in "${roads[@]}"; do
  case "$road" in
    claude) filter+="${filter:+:}RoadWaits.Claude" ;;
    codex) filter+="${filter:+:}RoadWaits.Codex" ;;
    worker) filter+="${filter:+:}RoadWaits.Worker" ;;
    *) echo "road: claude, codex or worker, not $road" >&2; exit 2 ;;
  esac
done
bash "$root/scripts/install-claude-cli.sh" >&2
CORVANE_BUILD_TARGETS="corvane-measurements" bash "$root/scripts/build.sh" "$variant" >/dev/null
program="$root/build/$variant/Tests/EndToEndTests/corvane-measurements"
# The whole output (the harness's own, and why a road stopped, if one did) is kept beside the program.
log="$root/build/$variant/road-waits.log"
status=0
bash "$root/scripts/with-session-bus.sh" "$program" --gtest_filter="$filter" >"$log" 2>&1 || status=$?
grep '^road-waits' "$log" || true
[ "$status" = 0 ] || echo "a road stopped before its end; the whole output is in $log" >&2
exit "$status"
