#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (a throw-away login
# keyring in a temporary folder), so that the secret-service credential stores are tested against a
# real Secret Service. Falls back to running the command directly when no session bus can be started.
# However the command ends, also on SIGINT or SIGTERM (the test command ends the process group this
# runs in), the keyring daemon is stopped and waited for, and then its folder removed.
set -euo pipefail
if [ "${CORVANE_IN_SESSION_BUS:-}" = "1" ] || ! command -v dbus-run-session >/dev/null 2>&1; then
  exec "$@"
fi
export CORVANE_IN_SESSION_BUS=1
# Only the bus's own standard error goes through the filter of its warning; the command's goes where
# this script's went, so that no process of the command (nor one that outlives it) holds the
# filter's pipe open.
exec {command_stdout}>&1 {command_stderr}>&2
status=0
# shellcheck disable=SC2016  # the inner shell expands them
dbus-run-session -- bash -c '
  command_stdout="$1" command_stderr="$2"
  shift 2
  exec 2>&"$command_stderr" {command_stdout}>&- {command_stderr}>&-
  keyring_home="$(mktemp -d)"
  keyring=""
  end() {
    if [ -n "$keyring" ]; then kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null; fi
    rm -rf "$keyring_home"
  }
  trap end EXIT
  trap "exit 130" INT
  trap "exit 143" TERM
  if command -v gnome-keyring-daemon >/dev/null 2>&1; then
    # The daemon keeps its keyrings under its own data folder; the unlock password only protects
    # this throw-away keyring. In the foreground, so that it can be stopped and waited for; it says
    # where its control socket is once it is ready.
    printf "corvane-test-keyring" | HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data" \
      gnome-keyring-daemon --foreground --unlock --components=secrets >"$keyring_home/environment" 2>/dev/null &
    keyring=$!
    for _ in $(seq 100); do
      grep -q "^GNOME_KEYRING_CONTROL=" "$keyring_home/environment" && break
      kill -0 "$keyring" 2>/dev/null || break
      sleep 0.05
    done
    control="$(sed -n "s/^GNOME_KEYRING_CONTROL=//p" "$keyring_home/environment")"
    [ -z "$control" ] || export GNOME_KEYRING_CONTROL="$control"
  fi
  status=0
  "$@" || status=$?
  exit $status
' bash "$command_stdout" "$command_stderr" "$@" 2>&1 >&"$command_stdout" \
  | { grep -v "Failed to set fd limit" >&"$command_stderr" || true; } || status=$?
exit "$status"
