#!/usr/bin/env bash
# Runs scripts/install-deps.sh as a user other than root on a system without sudo (a minimal
# Debian), with packages missing: it must stop before apt-get and say to run it as root or to install
# sudo. The system is a folder of programs: dpkg-query that knows no package, id that answers a
# user's number, apt-get that records being run, and the few tools the script uses.
#   InstallDepsTests.sh SOURCE-FOLDER
set -uo pipefail
root="$(cd "${1:?usage: InstallDepsTests.sh SOURCE-FOLDER}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
for tool in grep bash; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
printf '#!/bin/bash\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/bash\necho 1000\n' >"$work/bin/id"
printf '#!/bin/bash\ntouch "%s/apt-get-ran"\n' "$work" >"$work/bin/apt-get"
chmod +x "$work/bin/"*
status=0
PATH="$work/bin" "$work/bin/bash" "$root/scripts/install-deps.sh" run >"$work/output" 2>&1 || status=$?
failures=0
check() { if ! "$@"; then echo "failed: $*"; failures=$((failures + 1)); fi; }
check test "$status" -ne 0
check test ! -e "$work/apt-get-ran"
check grep -qF "needs root, and sudo is not installed: run this command as root, or install sudo" "$work/output"
check grep -qF "cmake" "$work/output"
check bash -c "! grep -q 'command not found' '$work/output'"
[ "$failures" -eq 0 ] || { cat "$work/output"; exit 1; }
echo "without root and without sudo the script says what to do"
