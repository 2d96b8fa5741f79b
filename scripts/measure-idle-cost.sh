#!/usr/bin/env bash
# Measures what a signed-in tray application costs while nothing happens: two devices meet in one
# dizevu (each application with one AI and its nodes), settle, and then each application's
# processor time over a window is printed, with the relay requests of that window by kind. A
# measurement to compare builds with, not a test: it checks nothing against a bound.
#   scripts/measure-idle-cost.sh [plain|asan] [stand-ins|claude]   (default plain, stand-ins; builds
#                                                                    what it needs)
# stand-ins: a Codex AI on each device, its tools the project's stand-ins. claude: a Claude Code AI on
# each device, its tool the real Claude Code that scripts/install-claude-cli.sh installs (run first
# here; a second run installs nothing), whose 300 MB executable every check of the tool looks at.
# CORVANE_IDLE_SETTLE_SECONDS (15) and CORVANE_IDLE_WINDOW_SECONDS (60) set the two periods;
# CORVANE_IDLE_HOLD=FILE keeps the applications running after the window until FILE exists, so that
# a profiler can be pointed at the printed pids.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
variant="${1:-plain}"
assistants="${2:-stand-ins}"
case "$assistants" in
  stand-ins) ;;
  claude) bash "$root/scripts/install-claude-cli.sh" >&2 ;;
  *) echo "assistants: stand-ins or claude, not $assistants" >&2; exit 2 ;;
esac
CORVANE_BUILD_TARGETS="corvane-measurements" bash "$root/scripts/build.sh" "$variant" >/dev/null
program="$root/build/$variant/Tests/EndToEndTests/corvane-measurements"
CORVANE_IDLE_ASSISTANTS="$assistants" bash "$root/scripts/with-session-bus.sh" "$program" --gtest_filter="IdleCost.*" | grep '^idle-cost'
