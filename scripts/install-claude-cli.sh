#!/usr/bin/env bash
# Installs the Claude Code CLI that the tests run as a real peer, at one pinned version, from the npm
# registry into a cache folder outside the checkout:
#   ${CORVANE_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-zedi}/claude-code-<version>
# The tests look for it there (the same rule, in Tests/RadedazAvuTests/RealClaudeCode.hpp).
# A second run installs nothing. When the registry cannot be reached, the folder's ".unavailable"
# file says so and the tests that need the CLI are skipped with that reason; any other failure fails.
set -euo pipefail

version=2.1.346
cache_root="${CORVANE_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-zedi}"
folder="$cache_root/claude-code-$version"
package_dir="$folder/node_modules/@anthropic-ai/claude-code"
executable="$package_dir/bin/claude.exe"
unavailable="$folder.unavailable"

installed() {
  [ -x "$executable" ] && [ "$("$executable" --version 2>/dev/null)" = "$version (Claude Code)" ]
}

if installed; then
  rm -f "$unavailable"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "install-claude-cli: npm is missing (Node.js and npm come with the machine)" >&2
  exit 1
fi

mkdir -p "$cache_root"
chmod go-w "$cache_root"
if ! npm ping --fetch-retries=1 --fetch-timeout=30000 >/dev/null 2>&1; then
  echo "the npm registry could not be reached; Claude Code $version was not installed" >"$unavailable"
  echo "install-claude-cli: $(cat "$unavailable")" >&2
  exit 0
fi

# A fresh folder each time, so that an interrupted install never passes for a finished one.
staging="$(mktemp -d "$cache_root/.claude-code-$version.XXXXXX")"
trap 'rm -rf "$staging"' EXIT
npm install --prefix "$staging" --loglevel=error --no-save --no-audit --no-fund --no-package-lock \
  "@anthropic-ai/claude-code@$version" >/dev/null
# The package's own install step puts the native executable of this platform in place of
# bin/claude.exe; run it again in case npm skipped install scripts.
staged_package="$staging/node_modules/@anthropic-ai/claude-code"
if [ "$("$staged_package/bin/claude.exe" --version 2>/dev/null)" != "$version (Claude Code)" ]; then
  (cd "$staged_package" && node install.cjs)
fi
# The tests check the executable's code identity: no folder on its way may be writable by others.
chmod -R go-w "$staging"
chmod 755 "$staging"
rm -rf "$folder"
mv "$staging" "$folder"
trap - EXIT
rm -f "$unavailable"

if ! installed; then
  echo "install-claude-cli: $executable does not report version $version" >&2
  exit 1
fi
