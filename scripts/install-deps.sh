#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Idempotent and non-interactive: when everything is present it does nothing.
# Then the Claude Code CLI that the tests run (scripts/install-claude-cli.sh).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build g++ pkg-config git ccache mold
  clang-14 libclang-rt-14-dev
  # libraries
  libssl-dev openssl
  libcurl4-openssl-dev
  libicu-dev
  nlohmann-json3-dev
  libsecret-1-dev
  libglib2.0-dev  # GSettings: the desktop's animation setting
  # the tray application and its windows: Qt 6 Widgets and Svg, the offscreen and X11 platform
  # plugins, and one font family so that rendered views come out the same on every machine
  qt6-base-dev qt6-svg-dev qt6-qpa-plugins fonts-dejavu-core
  # the message sounds: libcanberra and the freedesktop sound theme; the autostart entry's checker
  libcanberra-dev sound-theme-freedesktop desktop-file-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcpp-httplib-dev
  gnome-keyring dbus dbus-bin libsecret-tools
  procps
  # the application's window under a virtual X server in the tests
  xvfb xauth
  libxcb1-dev  # the launch test's clicks, through the XTEST extension
  trayer  # a system tray host on that display, for the status icon's tests
  # the terminal that the real Claude Code sessions of the tests run in
  tmux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Claude Code CLI at its pinned version, from the npm registry, for the tests that run it.
bash "$(dirname "${BASH_SOURCE[0]}")/install-claude-cli.sh"
