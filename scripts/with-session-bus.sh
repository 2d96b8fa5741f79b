#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so that the
# secret-service credential stores are tested against a real Secret Service. Falls back to
# running the command directly when no session bus can be started.
set -euo pipefail
if [ "${CORVANE_IN_SESSION_BUS:-}" = "1" ] || ! command -v dbus-run-session >/dev/null 2>&1; then
  exec "$@"
fi
export CORVANE_IN_SESSION_BUS=1
exec dbus-run-session -- bash -c '
  keyring_home="$(mktemp -d)"
  export XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR_KEYRING="$keyring_home"
  mkdir -p "$XDG_DATA_HOME"
  if command -v gnome-keyring-daemon >/dev/null 2>&1; then
    eval "$(printf "" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  fi
  unset XDG_DATA_HOME
  "$@"
  status=$?
  rm -rf "$keyring_home"
  exit $status
' bash "$@"
