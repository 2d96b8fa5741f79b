#!/usr/bin/env bash
# Configures the plain and the AddressSanitizer builds (scripts/build.sh, nothing built) in folders of
# its own and compares the compile commands of the tests' own code: every test source, test helper,
# test support library and precompiled header must compile with the same command in both, the build
# folder aside, so that the compiler cache gives the second build the first one's objects.
#   SharedTestObjectsTests.sh SOURCE-FOLDER
# Exits 77 (a skip) without cmake or python3.
set -uo pipefail
root="$(cd "${1:?usage: SharedTestObjectsTests.sh SOURCE-FOLDER}" && pwd)"
if ! command -v cmake >/dev/null || ! command -v python3 >/dev/null; then echo "no cmake or python3 on PATH"; exit 77; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for variant in plain asan; do
  if ! CORVANE_BUILD_FOLDER="$work/$variant" CORVANE_CONFIGURE_ONLY=1 bash "$root/scripts/build.sh" "$variant" \
      >"$work/$variant.log" 2>&1; then
    echo "configuring the $variant build failed:"; tail -n 30 "$work/$variant.log"; exit 1
  fi
done
python3 - "$work/plain" "$work/asan" <<'PY'
import json, shlex, sys

def test_code(folder):
    """Compile commands of everything compiled under Tests/, by output, with the folder replaced."""
    commands = {}
    for entry in json.load(open(f"{folder}/compile_commands.json")):
        words = shlex.split(entry["command"].replace(folder, "<build>"))
        output = words[words.index("-o") + 1]
        if output.startswith("Tests/"):
            commands[output] = words
    return commands

plain, asan = test_code(sys.argv[1]), test_code(sys.argv[2])
problems = []
if not plain:
    problems.append("the plain build compiles nothing under Tests/")
for output in sorted(set(plain) | set(asan)):
    if output not in asan or output not in plain:
        problems.append(f"{output}: only in the {'plain' if output in plain else 'AddressSanitizer'} build")
    elif plain[output] != asan[output]:
        only_plain = [w for w in plain[output] if w not in asan[output]]
        only_asan = [w for w in asan[output] if w not in plain[output]]
        problems.append(f"{output}: plain only {only_plain or '(order)'}, AddressSanitizer only {only_asan or '(order)'}")
for problem in problems[:10]:
    print(problem)
if problems:
    print(f"{len(problems)} of {len(set(plain) | set(asan))} compile commands of test code differ")
    sys.exit(1)
print(f"the {len(plain)} compile commands of test code are the same in the plain and AddressSanitizer builds")
PY
