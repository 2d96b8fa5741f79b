#!/usr/bin/env bash
# Installs what building and running the application needs (no test-only package, no assistant CLI),
# builds the application and starts it with the given arguments.
# The relay's base address is built in from CORVANE_RELAY_BASE_ADDRESS, e.g.
#   CORVANE_RELAY_BASE_ADDRESS=https://relay.example/api/v1 bash scripts/run.sh
# (see scripts/build.sh); the build folder remembers it for later runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" run
bash "$root/scripts/build.sh" release
exec "$root/build/release/bin/RadedazAvu" "$@"
