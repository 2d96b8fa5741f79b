#!/usr/bin/env bash
# Configures and builds one variant into build/<variant>.
#   plain   – RelWithDebInfo with tests and benchmarks
#   asan    – AddressSanitizer + UndefinedBehaviorSanitizer, with tests and benchmarks (the test
#             command builds the benchmarks only here, so that they keep compiling)
#   tsan    – ThreadSanitizer, the concurrency tests only
#   fuzz    – clang libFuzzer targets
#   release – the application alone
# CORVANE_BUILD_TARGETS, when set, names the targets to build instead of everything.
# CORVANE_BUILD_FOLDER, when set, is the folder to configure and build in instead of build/<variant>;
# CORVANE_CONFIGURE_ONLY=1 configures and builds nothing (the test that compares the variants'
# compile commands).
# CORVANE_RELAY_BASE_ADDRESS, when set, is the relay's base address written into the build's Info.json
# (https://<host>[:<port>]/api/v1); the configuration refuses an address the application would refuse.
# When unset, the build folder keeps the last address it accepted (none at first); set it empty to
# clear it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
variant="${1:-plain}"
shift || true
dir="${CORVANE_BUILD_FOLDER:-$root/build/$variant}"
# The compiler cache lives outside the checkout; paths are taken relative to the checkout so that a
# fresh clone or a second worktree hits the same entries. Precompiled headers need the sloppiness.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# A miss (every compile of a fresh machine) does not run the preprocessor a second time just to
# hash its output: the compiler's own dependency list (Ninja asks for one) names the headers read.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
common=(-G Ninja -S "$root" -B "$dir")
# Full debug information roughly doubles compile time; the test variants keep line tables (enough
# for sanitizer reports and backtraces) unless CORVANE_DEBUG_INFO=1 asks for everything.
if [ "${CORVANE_DEBUG_INFO:-0}" = "1" ]; then debug="-g"; else debug="-g1"; fi
case "$variant" in
  plain)   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $debug -DNDEBUG") ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 $debug" -DCORVANE_SANITIZE=address
                 -DCORVANE_BUILD_BENCHMARKS=ON) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 $debug"
                 -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCHMARKS=OFF -DCORVANE_TESTS_MATCHING=Concurrency) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 $debug"
                 -DCMAKE_CXX_COMPILER=clang++-14 -DCORVANE_FUZZ=ON
                 -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCHMARKS=OFF) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCHMARKS=OFF) ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
if [ -n "${CORVANE_RELAY_BASE_ADDRESS+set}" ]; then
  args+=("-DCORVANE_RELAY_BASE_ADDRESS=$CORVANE_RELAY_BASE_ADDRESS")
fi
cmake "${common[@]}" "${args[@]}" "$@" >/dev/null
[ "${CORVANE_CONFIGURE_ONLY:-0}" != "1" ] || exit 0
targets=()
for t in ${CORVANE_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" "${targets[@]}"
