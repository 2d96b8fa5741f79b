#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (a throw-away login
# keyring in a temporary folder), so that the secret-service credential stores are tested against a
# real Secret Service. Falls back to running the command directly when no session bus can be started.
set -euo pipefail
if [ "${CORVANE_IN_SESSION_BUS:-}" = "1" ] || ! command -v dbus-run-session >/dev/null 2>&1; then
  exec "$@"
fi
export CORVANE_IN_SESSION_BUS=1
exec dbus-run-session -- bash -c '
  keyring_home="$(mktemp -d)"
  if command -v gnome-keyring-daemon >/dev/null 2>&1; then
    # The daemon keeps its keyrings under its own data folder; the unlock password only protects
    # this throw-away keyring.
    eval "$(printf "corvane-test-keyring" | HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" \
      gnome-keyring-daemon --daemonize --unlock --components=secrets 2>/dev/null)" || true
    export GNOME_KEYRING_CONTROL
  fi
  status=0
  "$@" || status=$?
  rm -rf "$keyring_home"
  exit $status
' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2)
