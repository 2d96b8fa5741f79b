#!/usr/bin/env bash
# Checks that every library folder's and every test folder's sources compile together as one
# translation unit, as the build's batches put them (any batch size, any order of batching). Takes a
# configured build folder (its compile_commands.json gives each folder's flags, precompiled header
# included). The executable's main.cpp stays out of its folder's unit.
#   bash scripts/check-unity.sh build/plain [<folder, e.g. Sources/CorvaneRaveded or Tests/EndToEndTests>...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: check-unity.sh <build folder> [folder...]}" && pwd)"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
for folder in "$root"/Sources/*/ "$root"/Sources/*/*/ "$root"/Tests/*Tests/; do
  folder="${folder%/}"
  name="${folder#"$root/"}"
  if [ $# -gt 0 ] && [[ " ${*%/} " != *" $name "* ]]; then continue; fi
  sources="$(ls "$folder"/*.cpp 2>/dev/null | grep -v '^.*/RadedazAvu/main\.cpp$' | sort || true)"
  if [ -z "$sources" ]; then continue; fi
  # The compile command of one of the folder's own sources or of its batches, without its output
  # and input.
  flags="$(python3 - "$build/compile_commands.json" "$folder/" "$build/$name/Batches/" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    file = entry["file"]
    own = file.startswith(sys.argv[2]) and "/" not in file[len(sys.argv[2]):]
    if (own and not file.endswith("/main.cpp")) or file.startswith(sys.argv[3]):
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
  unit="${name//\//-}"
  for source in $sources; do echo "#include \"$source\""; done > "$work/$unit.cpp"
  (cd "$build" && eval "$flags -fsyntax-only \"$work/$unit.cpp\"") > "$work/$unit.log" 2>&1 \
    && touch "$work/$unit.ok" &
done
wait
for log in "$work"/*.log; do
  unit="$(basename "$log" .log)"
  if [ -e "$work/$unit.ok" ]; then echo "${unit//-//}: ok"; continue; fi
  echo "${unit//-//}: FAILED"; grep -m "${CORVANE_CHECK_ERRORS:-20}" "error:" "$log"; failed=1
done
exit $failed
