#!/usr/bin/env bash
# Measures what a signed-in tray application costs while nothing happens: two devices meet in one
# dizevu (each application with one Codex AI and its nodes), settle, and then each application's
# processor time over a window is printed, with the relay requests of that window by kind. A
# measurement to compare builds with, not a test: it checks nothing against a bound.
#   scripts/measure-idle-cost.sh [plain|asan]          (default plain; builds what it needs)
# CORVANE_IDLE_SETTLE_SECONDS (15) and CORVANE_IDLE_WINDOW_SECONDS (60) set the two periods;
# CORVANE_IDLE_HOLD=FILE keeps the applications running after the window until FILE exists, so that
# a profiler can be pointed at the printed pids.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
variant="${1:-plain}"
CORVANE_BUILD_TARGETS="corvane-idle-cost" bash "$root/scripts/build.sh" "$variant" >/dev/null
program="$root/build/$variant/Tests/EndToEndTests/corvane-idle-cost"
bash "$root/scripts/with-session-bus.sh" "$program" | grep '^idle-cost'
