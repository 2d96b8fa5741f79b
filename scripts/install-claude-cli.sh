#!/usr/bin/env bash
# Installs the assistants' command-line tools that the tests run as real peers, each at one pinned
# version, from the npm registry into a cache folder outside the checkout:
#   ${CORVANE_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-zedi}/claude-code-<version>
#   ${CORVANE_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-zedi}/codex-<version>
# The tests look for them there (the same rule, in Tests/RadedazAvuTests/RealClaudeCode.hpp and
# Tests/EndToEndTests/RealAssistants.hpp).
# A second run installs nothing. When the registry cannot be reached, or the install fails for a
# network or certificate reason, the folder's ".unavailable" file says so, with npm's own reason and
# what to do about it, and the tests that need the CLI are skipped with that reason; any other failure
# fails, with npm's own error. The install reads the person's npm configuration, the global file's
# included (a `cafile` that trusts a TLS-inspecting proxy), as `npm ping` does.
set -euo pipefail

version=2.1.346
codex_version=0.171.0
cache_root="${CORVANE_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-zedi}"

# npm's own reason from its error output ("npm error code X" and "... failed, reason: Y"; npm 9
# writes "npm ERR!"), and what to do where that is known: a certificate that npm does not trust is
# most often a TLS-inspecting proxy's, whose authority npm must be given.
npm_code() { sed -nE 's/^npm (ERR!|error) code ([A-Za-z0-9_]+).*/\2/p' <<<"$1" | head -n1; }

npm_reason() {
  local code reason advice=""
  code="$(npm_code "$1")"
  reason="$(sed -nE 's/^npm (ERR!|error) .*failed, reason: (.*)/\2/p' <<<"$1" | head -n1)"
  case "$code" in
    SELF_SIGNED_CERT_IN_CHAIN | DEPTH_ZERO_SELF_SIGNED_CERT | UNABLE_TO_GET_ISSUER_CERT | \
    UNABLE_TO_GET_ISSUER_CERT_LOCALLY | UNABLE_TO_VERIFY_LEAF_SIGNATURE | CERT_UNTRUSTED | \
    CERT_HAS_EXPIRED | ERR_TLS_CERT_ALTNAME_INVALID)
      advice="npm does not trust the certificate it was shown, as when a proxy inspects TLS: give npm that proxy's certificate authority (npm config set cafile /path/to/ca-bundle.pem) and run this again" ;;
    ENOTFOUND | EAI_AGAIN | ECONNREFUSED | ECONNRESET | ETIMEDOUT | ENETUNREACH | EHOSTUNREACH)
      advice="check the network, or npm's proxy setting (npm config set https-proxy http://proxy:port), and run this again" ;;
  esac
  [ -n "$code" ] || code="npm ${2:-ping} failed: $(grep -v '^npm notice' <<<"$1" | grep -v '^$' | head -n1)"
  printf '%s' "npm: $code${reason:+, $reason}${advice:+; $advice}"
}

# Whether npm's error output names a reason of the network or of a certificate (those with advice).
npm_network_failure() { [[ "$(npm_reason "$1")" == *"; "* ]]; }

# Says that the registry could not be reached, with npm's reason, where the tests look for it.
registry_unreachable() {
  echo "the npm registry could not be reached ($(npm_reason "$2")); $3 was not installed" >"$1"
  echo "install-claude-cli: $(cat "$1")" >&2
}

# The version line a tool prints, run with a home of its own: Codex lays out ~/.codex/tmp at every
# start, and a check of the cache must leave nothing in the user's home.
version_of() {
  local home status=0
  home="$(mktemp -d)"
  env -u CODEX_HOME HOME="$home" "$1" --version 2>/dev/null || status=$?
  rm -rf "$home"
  return "$status"
}

# install NAME PACKAGE VERSION EXECUTABLE-IN-PACKAGE EXPECTED-VERSION-LINE
install_tool() {
  local name="$1" package="$2" pinned="$3" relative="$4" expected="$5"
  local folder="$cache_root/$name-$pinned"
  local executable="$folder/node_modules/$package/$relative"
  local unavailable="$folder.unavailable"

  if [ -x "$executable" ] && [ "$(version_of "$executable")" = "$expected" ]; then
    rm -f "$unavailable"
    return 0
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-claude-cli: npm is missing (scripts/install-deps.sh test installs Debian's nodejs and npm)" >&2
    return 1
  fi
  mkdir -p "$cache_root"
  chmod go-w "$cache_root"
  local answer
  if ! answer="$(npm ping --fetch-retries=1 --fetch-timeout=30000 2>&1)"; then
    registry_unreachable "$unavailable" "$answer" "$package $pinned"
    return 0
  fi
  # `--prefix` also moves npm's global configuration file to <prefix>/etc/npmrc, so the install would
  # lose what the person's global file says (a `cafile`, a proxy) that `npm ping` used: it is named.
  local global_config=()
  local global_file
  global_file="$(npm config get globalconfig 2>/dev/null || true)"
  if [ -n "$global_file" ]; then global_config=(--globalconfig "$global_file"); fi

  # A fresh folder each time, so that an interrupted install never passes for a finished one.
  local staging
  staging="$(mktemp -d "$cache_root/.$name-$pinned.XXXXXX")"
  # shellcheck disable=SC2064
  trap "rm -rf '$staging'" EXIT
  if ! answer="$(npm install --prefix "$staging" "${global_config[@]}" --loglevel=error --no-save --no-audit \
      --no-fund --no-package-lock "$package@$pinned" 2>&1 >/dev/null)"; then
    rm -rf "$staging"
    trap - EXIT
    if npm_network_failure "$answer"; then
      registry_unreachable "$unavailable" "$answer" "$package $pinned"
      return 0
    fi
    printf '%s\n' "$answer" >&2
    echo "install-claude-cli: npm could not install $package $pinned ($(npm_reason "$answer" install))" >&2
    return 1
  fi
  local staged_package="$staging/node_modules/$package"
  # Claude Code's own install step puts the native executable of this platform in place of
  # bin/claude.exe; run it again in case npm skipped install scripts.
  if [ "$(version_of "$staged_package/$relative")" != "$expected" ] && [ -f "$staged_package/install.cjs" ]; then
    (cd "$staged_package" && node install.cjs)
  fi
  # The tests check the executables' code identity: no folder on their way may be writable by others.
  chmod -R go-w "$staging"
  chmod 755 "$staging"
  rm -rf "$folder"
  mv "$staging" "$folder"
  trap - EXIT
  rm -f "$unavailable"

  if ! [ -x "$executable" ] || [ "$(version_of "$executable")" != "$expected" ]; then
    echo "install-claude-cli: $executable does not report version $expected" >&2
    return 1
  fi
}

install_tool claude-code @anthropic-ai/claude-code "$version" bin/claude.exe "$version (Claude Code)"
# The Codex launcher (bin/codex.js) starts the native executable of the platform package beside it.
install_tool codex @openai/codex "$codex_version" bin/codex.js "codex-cli $codex_version"
