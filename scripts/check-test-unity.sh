#!/usr/bin/env bash
# Checks that every test folder's sources compile together as one translation unit, as a unity
# build batches them (any batch size, any order of batching). Takes a configured build folder
# (its compile_commands.json gives each folder's flags, precompiled header included).
#   bash scripts/check-test-unity.sh build/plain [<test folder name>...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: check-test-unity.sh <build folder>}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
shift
for folder in "$root"/Tests/*Tests; do
  name="$(basename "$folder")"
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  # The compile command of one of the folder's own sources (or of its unity sources), without its
  # output and input.
  flags="$(python3 - "$build/compile_commands.json" "$folder/" "/Batches/${name}_" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    file = entry["file"]
    if (file.startswith(sys.argv[2]) and "/" not in file[len(sys.argv[2]):]) or sys.argv[3] in file:
        words = shlex.split(entry["command"])
        kept, skip = [], False
        for word in words:
            if skip: skip = False; continue
            if word in ("-o", "-c"): skip = True; continue
            kept.append(word)
        print(shlex.join(kept)); break
PY
)"
  if [ -z "$flags" ]; then echo "$name: no compile command (folder not configured?)"; continue; fi
  for source in $(ls "$folder"/*.cpp | sort); do echo "#include \"$source\""; done > "$work/$name.cpp"
  (cd "$build" && eval "$flags -fsyntax-only \"$work/$name.cpp\"") > "$work/$name.log" 2>&1 \
    && touch "$work/$name.ok" &
done
wait
for log in "$work"/*.log; do
  name="$(basename "$log" .log)"
  if [ -e "$work/$name.ok" ]; then echo "$name: ok"; continue; fi
  echo "$name: FAILED"; grep -m "${CORVANE_CHECK_ERRORS:-20}" "error:" "$log"; failed=1
done
exit $failed
