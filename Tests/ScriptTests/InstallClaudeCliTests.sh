#!/usr/bin/env bash
# Runs scripts/install-claude-cli.sh with an npm whose registry cannot be reached, answering as the
# real npm does (its error output, taken from npm 11 against a server whose certificate chain ends in
# an untrusted authority and against a closed port, and in npm 9's "npm ERR!" form), and checks that
# the note the tests skip with, and the script's own output, carry npm's reason and what to do; with an
# npm that trusts its registry through its global configuration file, that the install reads that
# file and that an install failing for a network reason is named the same way; and that the version
# check of tools already in the cache leaves nothing in the home.
#   InstallClaudeCliTests.sh SOURCE-FOLDER
set -uo pipefail
root="$(cd "${1:?usage: InstallClaudeCliTests.sh SOURCE-FOLDER}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME EXPECTED... < npm's answer to "npm ping"
case_of() {
  local name="$1"; shift
  mkdir -p "$work/$name/bin"
  cat >"$work/$name/answer"
  cat >"$work/$name/bin/npm" <<SCRIPT
#!/bin/sh
[ "\$1" = ping ] || { echo "unexpected npm \$*" >&2; exit 99; }
cat '$work/$name/answer' >&2
exit 1
SCRIPT
  chmod +x "$work/$name/bin/npm"
  local status=0
  PATH="$work/$name/bin:/usr/bin:/bin" CORVANE_TOOL_CACHE="$work/$name/cache" \
    bash "$root/scripts/install-claude-cli.sh" >"$work/$name/output" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then echo "$name: the script failed ($status)"; cat "$work/$name/output"; failures=$((failures + 1)); fi
  local note expected
  for note in "$work/$name/cache"/claude-code-*.unavailable "$work/$name/cache"/codex-*.unavailable; do
    for expected in "$@"; do
      if ! grep -qF -- "$expected" "$note" || ! grep -qF -- "$expected" "$work/$name/output"; then
        echo "$name: $(basename "$note") or the output lacks: $expected"
        echo "  note: $(cat "$note" 2>/dev/null)"; echo "  output: $(cat "$work/$name/output")"
        failures=$((failures + 1))
      fi
    done
  done
}

case_of untrusted-authority "the npm registry could not be reached" \
    "npm: SELF_SIGNED_CERT_IN_CHAIN, self-signed certificate in certificate chain" \
    "npm config set cafile" <<'ANSWER'
npm notice PING https://registry.npmjs.org/
npm error code SELF_SIGNED_CERT_IN_CHAIN
npm error errno SELF_SIGNED_CERT_IN_CHAIN
npm error request to https://registry.npmjs.org/-/ping failed, reason: self-signed certificate in certificate chain
npm error A complete log of this run can be found in: /root/.npm/_logs/2026-12-14T00_00_29_044Z-debug-0.log
ANSWER

case_of untrusted-authority-npm9 "npm: SELF_SIGNED_CERT_IN_CHAIN, self signed certificate in certificate chain" \
    "npm config set cafile" <<'ANSWER'
npm ERR! code SELF_SIGNED_CERT_IN_CHAIN
npm ERR! errno SELF_SIGNED_CERT_IN_CHAIN
npm ERR! request to https://registry.npmjs.org/-/ping?write=true failed, reason: self signed certificate in certificate chain

npm ERR! A complete log of this run can be found in:
npm ERR!     /root/.npm/_logs/2026-12-14T00_01_02_000Z-debug-0.log
ANSWER

case_of refused "npm: ECONNREFUSED, connect ECONNREFUSED 127.0.0.1:18444" "npm config set https-proxy" <<'ANSWER'
npm notice PING https://127.0.0.1:18444/
npm error code ECONNREFUSED
npm error syscall connect
npm error errno ECONNREFUSED
npm error FetchError: request to https://127.0.0.1:18444/-/ping failed, reason: connect ECONNREFUSED 127.0.0.1:18444
npm error     at ClientRequest.<anonymous> (/usr/lib/node_modules/npm/node_modules/minipass-fetch/lib/index.js:130:14)
npm error   code: 'ECONNREFUSED',
npm error
npm error If you are behind a proxy, please make sure that the 'proxy' config is set properly.  See: 'npm help config'
ANSWER

case_of unknown-answer "npm ping failed: something else went wrong" <<'ANSWER'
npm notice PING https://registry.npmjs.org/
something else went wrong
ANSWER

# An npm that trusts its registry through its global configuration file (a `cafile` there, as behind a
# TLS-inspecting proxy), answering as npm 11 does: `npm ping` reads that file, and `npm install
# --prefix P` reads P/etc/npmrc instead unless `--globalconfig` names the file, and fails without it
# with the certificate error. The install reads the person's file and puts both tools in place; an
# install that fails for a network reason is named as an unreachable registry (the tests skip), and
# one that fails otherwise fails with npm's error.
global_case() {
  local name="$1" install_error="$2"
  local dir="$work/$name"
  mkdir -p "$dir/bin" "$dir/etc"
  echo "cafile=$dir/proxy-ca.pem" >"$dir/etc/npmrc"
  : >"$dir/install-error"
  if [ -n "$install_error" ]; then printf '%s\n' "$install_error" >"$dir/install-error"; fi
  cat >"$dir/bin/npm" <<SCRIPT
#!/bin/bash
global='$dir/etc/npmrc'; prefix=''; package=''
while [ \$# -gt 0 ]; do
  case "\$1" in
    ping) exit 0 ;;
    config) [ "\$2 \$3" = "get globalconfig" ] && { echo "\$global"; exit 0; }; exit 99 ;;
    --prefix) prefix="\$2"; global="\$2/etc/npmrc"; shift ;;
    --globalconfig) global="\$2"; shift ;;
    @*) package="\$1" ;;
  esac
  shift
done
if ! grep -q '^cafile=' "\$global" 2>/dev/null; then
  printf 'npm error code SELF_SIGNED_CERT_IN_CHAIN\nnpm error errno SELF_SIGNED_CERT_IN_CHAIN\nnpm error request to https://registry.npmjs.org/%s failed, reason: self-signed certificate in certificate chain\n' "\${package%@*}" >&2
  exit 1
fi
if [ -s '$dir/install-error' ]; then cat '$dir/install-error' >&2; exit 1; fi
case "\$package" in
  @anthropic-ai/claude-code@*) file="\$prefix/node_modules/@anthropic-ai/claude-code/bin/claude.exe"; line="\${package##*@} (Claude Code)" ;;
  @openai/codex@*) file="\$prefix/node_modules/@openai/codex/bin/codex.js"; line="codex-cli \${package##*@}" ;;
esac
mkdir -p "\$(dirname "\$file")"
printf '#!/bin/sh\necho "%s"\n' "\$line" >"\$file"
chmod +x "\$file"
SCRIPT
  chmod +x "$dir/bin/npm"
  local status=0
  PATH="$dir/bin:/usr/bin:/bin" HOME="$dir/home" CORVANE_TOOL_CACHE="$dir/cache" \
    bash "$root/scripts/install-claude-cli.sh" >"$dir/output" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

global_case global-cafile ""
if [ "$(cat "$work/global-cafile/status")" -ne 0 ] || ls "$work/global-cafile/cache"/*.unavailable >/dev/null 2>&1 ||
    ! [ -x "$work/global-cafile/cache/claude-code-$(sed -n 's/^version=//p' "$root/scripts/install-claude-cli.sh")/node_modules/@anthropic-ai/claude-code/bin/claude.exe" ] ||
    ! [ -x "$work/global-cafile/cache/codex-$(sed -n 's/^codex_version=//p' "$root/scripts/install-claude-cli.sh")/node_modules/@openai/codex/bin/codex.js" ]; then
  echo "global-cafile: the install did not read the global npmrc ($(cat "$work/global-cafile/status")):"
  cat "$work/global-cafile/output"
  failures=$((failures + 1))
fi

global_case install-reset "npm error code ECONNRESET
npm error network request to https://registry.npmjs.org/@openai/codex failed, reason: socket hang up"
if [ "$(cat "$work/install-reset/status")" -ne 0 ]; then
  echo "install-reset: the script failed:"; cat "$work/install-reset/output"; failures=$((failures + 1))
fi
for note in "$work/install-reset/cache"/claude-code-*.unavailable "$work/install-reset/cache"/codex-*.unavailable; do
  for expected in "the npm registry could not be reached" "npm: ECONNRESET, socket hang up" "npm config set https-proxy"; do
    if ! grep -qF -- "$expected" "$note" || ! grep -qF -- "$expected" "$work/install-reset/output"; then
      echo "install-reset: $(basename "$note") or the output lacks: $expected"
      echo "  note: $(cat "$note" 2>/dev/null)"; echo "  output: $(cat "$work/install-reset/output")"
      failures=$((failures + 1))
    fi
  done
done
if ls "$work/install-reset/cache"/.* 2>/dev/null | grep -q '\.claude-code-\|\.codex-'; then
  echo "install-reset: a staging folder was left: $(ls -A "$work/install-reset/cache")"; failures=$((failures + 1))
fi

global_case install-other "npm error code ETARGET
npm error notarget No matching version found for @anthropic-ai/claude-code@0.0.0."
if [ "$(cat "$work/install-other/status")" -eq 0 ] || ! grep -qF "npm error notarget No matching version" "$work/install-other/output" ||
    ! grep -qF "npm could not install @anthropic-ai/claude-code" "$work/install-other/output"; then
  echo "install-other: another failure must fail with npm's error ($(cat "$work/install-other/status")):"
  cat "$work/install-other/output"; failures=$((failures + 1))
fi

# Tools already in the cache, whose version check writes into the home it runs with, as Codex lays
# out ~/.codex/tmp at every start: the check leaves nothing in the user's home.
cached="$work/cached"
claude_version="$(sed -n 's/^version=//p' "$root/scripts/install-claude-cli.sh")"
codex_version="$(sed -n 's/^codex_version=//p' "$root/scripts/install-claude-cli.sh")"
for tool in "claude-code-$claude_version/node_modules/@anthropic-ai/claude-code/bin/claude.exe:$claude_version (Claude Code)" \
    "codex-$codex_version/node_modules/@openai/codex/bin/codex.js:codex-cli $codex_version"; do
  mkdir -p "$cached/cache/$(dirname "${tool%%:*}")" "$cached/home"
  printf '#!/bin/sh\nmkdir -p "$HOME/.codex/tmp"\necho "%s"\n' "${tool#*:}" >"$cached/cache/${tool%%:*}"
  chmod +x "$cached/cache/${tool%%:*}"
done
status=0
HOME="$cached/home" CORVANE_TOOL_CACHE="$cached/cache" bash "$root/scripts/install-claude-cli.sh" >"$cached/output" 2>&1 ||
  status=$?
if [ "$status" -ne 0 ]; then echo "cached: the script failed ($status)"; cat "$cached/output"; failures=$((failures + 1)); fi
if [ -n "$(ls -A "$cached/home")" ]; then
  echo "cached: the version checks left files in the home: $(ls -A "$cached/home")"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "the notes and the output carry npm's reason and what to do; the install reads the global npmrc; a check of the cache leaves the home as it was"
