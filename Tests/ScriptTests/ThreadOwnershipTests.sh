#!/usr/bin/env bash
# No code of the system starts a thread but OwnedThread (Sources/DevavuzIdevadid/OwnedThread.*): a thread
# started any other way could be joined by the work it runs itself, which ends the process, or outlive
# what it uses. Lines whose code starts with "//" are comments and are not read.
#   ThreadOwnershipTests.sh SOURCE-FOLDER
set -uo pipefail
root="$(cd "${1:?usage: ThreadOwnershipTests.sh SOURCE-FOLDER}" && pwd)"
found="$(grep -rnE 'std::(j?thread)\b|pthread_create|std::async\b|QThread\b|\bthrd_create\b' \
  --include='*.cpp' --include='*.hpp' --include='*.h' "$root/Sources" |
  grep -vE '^[^:]*/DevavuzIdevadid/OwnedThread\.(cpp|hpp):' |
  grep -vE '^[^:]*:[0-9]+:[[:space:]]*//')"
if [ -n "$found" ]; then
  echo "threads started outside OwnedThread:"
  echo "$found"
  exit 1
fi
echo "every thread of the system is an OwnedThread"
