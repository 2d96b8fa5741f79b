#!/usr/bin/env bash
# Installs the Debian packages that one of the project's commands needs:
#   install-deps.sh run    building and running the application (scripts/run.sh);
#   install-deps.sh test   that, plus what the tests, benchmarks and fuzzers build and run with, Debian's
#                          Node.js and npm when no npm is on PATH (one already there is kept), then the
#                          assistants' CLIs that the tests run as real peers (scripts/install-claude-cli.sh)
#                          (scripts/test.sh).
#   install-deps.sh --list run|test   prints that command's packages, one a line, and installs nothing
#                          (scripts/check-deps.sh holds the lists against what a build uses).
# Idempotent and non-interactive: when everything is present it installs nothing.
set -euo pipefail

run_packages=(
  # toolchain
  build-essential cmake ninja-build pkgconf ccache mold
  # libraries
  libssl-dev
  ca-certificates  # the authorities through which the relay's certificate is trusted
  libcurl4-openssl-dev
  libicu-dev
  nlohmann-json3-dev
  libsecret-1-dev
  libtomlplusplus-dev  # Codex's configuration files (TOML)
  libglib2.0-dev  # GSettings: the desktop's animation setting
  # the tray application and its windows: Qt 6 Widgets, Svg and D-Bus (the X11 platform plugin comes
  # with them), and the font family the conversation view asks for
  qt6-base-dev qt6-svg-dev fonts-dejavu-core
  # the message sounds: libcanberra and the freedesktop sound theme; the person's notifications
  libcanberra-dev sound-theme-freedesktop libnotify-bin
)

test_packages=(
  # the fuzzers build with clang and its libFuzzer runtime
  clang-14 libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  # a private session bus with a keyring for the secret-service tests (scripts/with-session-bus.sh)
  gnome-keyring dbus-daemon
  procps  # ps
  # the installed launcher entry's checker
  desktop-file-utils
  # the application's window under a virtual X server in the tests
  xvfb
  libxcb1-dev  # the launch test's clicks, through the XTEST extension
  trayer  # a system tray host on that display, for the status icon's tests
  # the terminal that the real Claude Code sessions of the tests run in
  tmux
  # an independent JSON Schema validator (Draft 2020-12) for the schemas the tool server advertises
  python3-jsonschema
  # the npm registry's client, for the assistants' CLIs; installed only when no npm is on PATH
  nodejs npm
)

usage() { echo "usage: install-deps.sh [--list] run|test" >&2; exit 2; }
list_only=0
if [ "${1:-}" = "--list" ]; then list_only=1; shift; fi
command="${1:-}"
case "$command" in
  run)  packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac
if [ "$list_only" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  # A Node.js from elsewhere (nvm, NodeSource, a tarball) stays the one the tests use.
  if { [ "$p" = nodejs ] || [ "$p" = npm ]; } && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    # A minimal Debian has no sudo: say what to do instead of "sudo: command not found".
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: installing the missing packages (${missing[*]}) needs root, and sudo is not installed:" \
        "run this command as root, or install sudo first (as root: apt-get install sudo," \
        "then add yourself to the sudo group)" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$command" = test ]; then
  # The assistants' CLIs at their pinned versions, from the npm registry, for the tests that run them.
  bash "$(dirname "${BASH_SOURCE[0]}")/install-claude-cli.sh"
fi
