#!/usr/bin/env bash
# Holds the package lists of scripts/install-deps.sh against what a finished build uses:
#   check-deps.sh BUILD-FOLDER
# run:  every header the application's own objects include, every shared library the application
#       and the Qt plugins it loads link, the build's tools, and what it finds at run time without a
#       link (the fonts it names, the sound theme, the certificate authorities, notify-send);
# test: every header any object of the build includes, every file the configuration read, every
#       shared library any program of the build links, the programs the tests and scripts start, and
#       the Python modules that the tests' scripts import, as Debian's python3 finds them (only for a
#       build with the tests).
# Each such file must come from a package that the command's list installs, one those depend on, or
# one every Debian system has (Essential or of required priority); and every package of a list must
# bring something the command uses. Exits 77 (a skip for ctest) without dpkg or a finished build.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$(cd "${1:?usage: check-deps.sh BUILD-FOLDER}" && pwd)"
if ! command -v dpkg-query >/dev/null || ! command -v apt-cache >/dev/null || [ ! -f "$dir/.ninja_deps" ] \
    || [ ! -x "$dir/bin/RadedazAvu" ]; then
  echo "check-deps: no Debian package database or no finished Ninja build in $dir" >&2
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
arch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine)"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt"; }
source_dir="$(cache CMAKE_HOME_DIRECTORY)"

# Which package holds each installed file, from dpkg's own lists: "file<TAB>package".
awk '{ package = FILENAME; sub(/.*\//, "", package); sub(/\.list$/, "", package); sub(/:.*/, "", package)
       print $0 "\t" package }' /var/lib/dpkg/info/*.list >"$work/index"
# "package<TAB>file" for every file read on standard input; "-<TAB>file" when no package holds it,
# "?<TAB>file" when it is missing. A file may be known by another path: a link's target, or the other
# side of the merged /usr.
owners() {
  grep -v '^$' | sort -u >"$work/paths"
  xargs -r -d '\n' realpath -m <"$work/paths" >"$work/resolved"
  xargs -r -d '\n' realpath -m -s <"$work/paths" >"$work/normal"
  while IFS= read -r file; do if [ -e "$file" ]; then echo present; else echo missing; fi; done <"$work/paths" >"$work/present"
  paste "$work/paths" "$work/resolved" "$work/normal" "$work/present" | awk -F'\t' -v index_file="$work/index" '
    BEGIN { while ((getline line < index_file) > 0) { split(line, part, "\t"); holder[part[1]] = part[2] } }
    function find(path,   other) {
      if (path in holder) return holder[path]
      other = path
      if (sub(/^\/usr\//, "/", other) && other in holder) return holder[other]
      if (path ~ /^\/(lib|lib64|bin|sbin)\// && ("/usr" path) in holder) return holder["/usr" path]
      return ""
    }
    { found = find($1); if (found == "") found = find($3); if (found == "") found = find($2)
      if ($4 == "missing") found = "?"
      print (found == "" ? "-" : found) "\t" $1 }'
}

# Every installed package: status, name, whether every system has it, and what it provides and needs.
dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}, ${Depends}\n' \
  | awk -F'\t' '$1 ~ /^ii/' >"$work/installed"

# judge COMMAND LISTED-FILE OWNERS-FILE: prints each file that no package of the command's list brings,
# and each listed package that brings nothing the command uses; exits 1 if there is any.
judge() {
  awk -F'\t' -v command="$1" -v listed_file="$2" -v owners_file="$3" '
    function clean(name) { sub(/^[ \t]+/, "", name); sub(/[ \t(].*/, "", name); sub(/:.*/, "", name); return name }
    # Adds the installed packages that package needs, directly or through others, to reach[].
    function walk(package,   groups, count, i, alternatives, n, j, name, k, names, m) {
      if (package in reach) return
      reach[package] = 1
      count = split(needs[package], groups, ",")
      for (i = 1; i <= count; ++i) {
        n = split(groups[i], alternatives, "|")
        for (j = 1; j <= n; ++j) {
          name = clean(alternatives[j])
          if (name == "") continue
          if (name in installed) walk(name)
          m = split(providers[name], names, " ")
          for (k = 1; k <= m; ++k) walk(names[k])
        }
      }
    }
    FILENAME == "-" {
      installed[$2] = 1; needs[$2] = $6
      if ($3 == "yes" || $4 == "required") base[$2] = 1
      count = split($5, provided, ",")
      for (i = 1; i <= count; ++i) { name = clean(provided[i]); if (name != "") providers[name] = providers[name] " " $2 }
      next
    }
    END {
      while ((getline package < listed_file) > 0) listed[++listed_count] = package
      for (package in base) walk(package)
      for (package in reach) everywhere[package] = 1
      for (i = 1; i <= listed_count; ++i) walk(listed[i])
      while ((getline line < owners_file) > 0) {
        split(line, part, "\t"); used[part[1]] = 1
        if (part[1] == "?") { print "check-deps: " command ": " part[2] " is missing"; status = 1 }
        else if (part[1] == "-") { print "check-deps: " command ": " part[2] " comes from no Debian package"; status = 1 }
        else if (!(part[1] in reach))
          { print "check-deps: " command ": " part[2] " comes from " part[1] ", which the " command " list does not install"; status = 1 }
      }
      # A listed package must be used itself, or be the only one of the list that brings something used.
      for (i = 1; i <= listed_count; ++i) {
        package = listed[i]
        if (package in used || package == "nodejs" || package == "npm") continue  # those two: only when no npm is there
        split("", reach)
        for (other in base) walk(other)
        for (j = 1; j <= listed_count; ++j) if (j != i) walk(listed[j])
        brings = 0
        for (other in used) if (other != "-" && other != "?" && !(other in reach)) brings = 1
        if (!brings) { print "check-deps: " command ": " package " is listed, but the " command " command uses nothing that only it brings"; status = 1 }
      }
      exit status
    }' - <"$work/installed"
}

# Headers of the objects whose path starts with the given prefix (empty: every object).
headers() {
  (cd "$dir" && ninja -t deps) | awk -v prefix="$1" '
    /^[^ ]/ { keep = (prefix == "" || index($0, prefix) == 1); next }
    keep && $1 ~ /^\// { print $1 }' | grep -v "^$source_dir/" | grep -v "^$dir/"
}
libraries() {
  for program in "$@"; do
    ldd "$program" 2>/dev/null | awk '/=> not found/ { print "not-found:" $1 } $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
  done
}
elf_programs() {
  find "$dir" -type f -perm -u+x ! -path '*/CMakeFiles/*' -print0 \
    | while IFS= read -r -d '' file; do [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] && echo "$file"; done
}
program() { command -v "$1" || echo "/usr/bin/$1"; }

# The Python scripts that the tests run (named in a string of a test source or a test folder's
# CMakeLists.txt), Debian's python3, and the file of every module those scripts import as that
# python3 finds it: the tests run `python3` from PATH, which on a plain Debian is that one. A module
# it cannot import is written to $work/python-missing.
python_modules() {
  local names script module origin
  names="$(grep -rhoE '"[^"]*[A-Za-z0-9_-]+\.py\b' "$source_dir/Tests" --include='*.cpp' --include='*.hpp' \
             --include=CMakeLists.txt 2>/dev/null | grep -oE '[A-Za-z0-9_-]+\.py$' | sort -u)"
  [ -n "$names" ] || return 0
  echo /usr/bin/python3
  : >"$work/python-missing"
  for name in $names; do
    while IFS= read -r script; do
      sed -nE 's/^[[:space:]]*import[[:space:]]+([^#]*).*/\1/p; s/^[[:space:]]*from[[:space:]]+([A-Za-z0-9_.]+)[[:space:]]+import.*/\1/p' "$script" \
        | tr ',' '\n' | sed -E 's/^[[:space:]]*//; s/[[:space:]].*//; s/\..*//' | grep -v '^$' | sort -u \
        | while IFS= read -r module; do
            origin="$(/usr/bin/python3 -c 'import importlib.util, sys
spec = importlib.util.find_spec(sys.argv[1])
print("" if spec is None else (spec.origin or ""))' "$module" 2>/dev/null)"
            case "$origin" in
              "") echo "${script#"$source_dir"/} imports $module" >>"$work/python-missing" ;;
              /*) echo "$origin" ;;
            esac  # built in or frozen: part of the interpreter
          done
    done < <(find "$source_dir/Tests" -name "$name" -type f)
  done
}

qt_plugins="$(dirname "$(dirname "$(cache Qt6_DIR)")")/qt6/plugins"
[ -d "$qt_plugins" ] || qt_plugins="/usr/lib/$arch/qt6/plugins"
run_plugins=("$qt_plugins/platforms/libqxcb.so" "$qt_plugins/iconengines/libqsvgicon.so" "$qt_plugins/imageformats/libqsvg.so")
{
  headers Sources/
  libraries "$dir/bin/RadedazAvu" "${run_plugins[@]}"
  printf '%s\n' "$(cache CMAKE_CXX_COMPILER)" "$(cache CMAKE_MAKE_PROGRAM)" "$(cache CMAKE_COMMAND)" \
    "$(cache CORVANE_CCACHE)" "$(cache CORVANE_MOLD)" "$(cache PKG_CONFIG_EXECUTABLE)" "${run_plugins[@]}" \
    /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf /usr/share/sounds/freedesktop/index.theme \
    /usr/sbin/update-ca-certificates "$(program notify-send)"
} | grep -v -- '-NOTFOUND$' >"$work/run-files"
{
  cat "$work/run-files"
  headers ""
  grep -A1 '^build build.ninja:' "$dir/build.ninja" | tr ' ' '\n' | grep '^/' | grep -v "^$source_dir/" | grep -v "^$dir/" \
    | grep -v "^$(dirname "$(dirname "$(cache CMAKE_ROOT)")")/share/cmake"
  mapfile -t programs < <(elf_programs)
  libraries "${programs[@]}" "$qt_plugins/platforms/libqoffscreen.so"
  printf '%s\n' "$qt_plugins/platforms/libqoffscreen.so" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  for tool in clang++-14 dbus-run-session dbus-daemon gnome-keyring-daemon Xvfb trayer tmux \
      desktop-file-validate ps; do
    program "$tool"
  done
  find /usr/lib/llvm-14/lib/clang -name 'libclang_rt.fuzzer-*.a' 2>/dev/null | head -n1
  python_modules
} >"$work/test-files"

# A build without the tests (the release build) shows only what the run command needs.
commands="run test"
[ "$(cache CORVANE_BUILD_TESTS)" = OFF ] && commands="run"
status=0
for command in $commands; do
  bash "$root/scripts/install-deps.sh" --list "$command" >"$work/$command-listed"
  owners <"$work/$command-files" >"$work/$command-owners"
  # Node.js and npm from elsewhere are kept: only a packaged one must be on the list.
  if [ "$command" = test ]; then
    for tool in node npm; do
      if ! path="$(command -v "$tool")"; then echo "check-deps: test: $tool is not on PATH"; status=1; continue; fi
      printf '%s\n' "$path" | owners | grep -v '^-' >>"$work/$command-owners"
    done
  fi
  judge "$command" "$work/$command-listed" "$work/$command-owners" || status=1
  if [ "$command" = test ] && [ -s "$work/python-missing" ]; then
    sed 's/^/check-deps: test: Debian'"'"'s python3 cannot import a module the tests need: /' "$work/python-missing"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "check-deps: the lists ($commands) install what $dir uses, and nothing more"
exit "$status"
