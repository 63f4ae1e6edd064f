#!/usr/bin/env bash
# Checks the installation and the Debian package of morvextexture.
#
#   scripts/package-check.sh [--install] [BUILD_DIR]
#
# Builds BUILD_DIR (default build-package: Release, no tests, GoogleTest hidden, so the tool is
# shown to build without it), or reuses it when it is already configured; installs into
# temporary prefixes, as it is and stripped, and checks the installed files; lints the man page;
# makes the .deb with cpack, checks its files, its fields and that it declares the package of
# every shared library the tool links, and runs lintian on it, which must report no error and no
# warning. With --install it then installs the .deb with apt and runs the installed tool (the
# package stays installed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

install_deb=false
build=""
for arg in "$@"; do
  case $arg in
    --install) install_deb=true ;;
    -*) echo "usage: scripts/package-check.sh [--install] [BUILD_DIR]" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
build=${build:-build-package}
case $build in /*) ;; *) build=$root/$build ;; esac

fail() { echo "package-check: $*" >&2; exit 1; }
log() { echo "== $*" >&2; }

# Build dependencies as the tests have them, plus what packaging needs: dpkg-shlibdeps and
# dpkg-parsechangelog (dpkg-dev), file (cpack tells executables by it), man and groff for the
# lint of the page, readelf (binutils), lintian.
scripts/install-deps.sh
source scripts/apt.sh
packages=(dpkg-dev file man-db groff-base binutils lintian)
install_missing "${packages[@]}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  log "configuring $build"
  cmake -S "$root" -B "$build" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
fi
log "building $build"
cmake --build "$build" -j"$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# --- installation into a prefix ----------------------------------------------------------------
wanted=(bin/morvextexture share/man/man1/morvextexture.1.gz share/doc/morvextexture/README.md
  share/doc/morvextexture/changelog.gz share/doc/morvextexture/copyright)

# Whether the ELF file $1 holds neither symbols, debug information nor the compiler's notes.
stripped() {
  ! readelf -S --wide "$1" | grep -qE ' \.(symtab|debug_[a-z_]*|comment|note) '
}

# Checks the files installed under $1: all there, the tool executable, the gzipped texts (gzip
# -9n: best compression, no name or time stamp) those of the sources, the copyright file in the
# machine-readable format with the text of LICENSE.
check_installed() {
  local prefix=$1 f
  for f in "${wanted[@]}"; do
    [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
  done
  [ -x "$prefix/bin/morvextexture" ] || fail "the installed tool is not executable"
  for f in share/man/man1/morvextexture.1.gz:man/morvextexture.1 \
    share/doc/morvextexture/changelog.gz:changelog; do
    gzip -dc "$prefix/${f%%:*}" | cmp -s - "${f#*:}" ||
      fail "the installed ${f%%:*} is not ${f#*:}, gzipped"
    [ "$(od -An -tx1 -j3 -N6 "$prefix/${f%%:*}" | tr -d ' ')" = 000000000002 ] ||
      fail "${f%%:*} is not compressed with gzip -9n (it has a name, a time or a lower level)"
  done
  local copyright=$prefix/share/doc/morvextexture/copyright
  [ "$(head -n1 "$copyright")" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file is not in the machine-readable format"
  grep -qxF " $(grep -m1 '^Permission' LICENSE)" "$copyright" ||
    fail "the copyright file lacks the licence text of LICENSE"
}

log "installing into a temporary prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_installed "$scratch/prefix"
log "installing stripped into a temporary prefix"
cmake --install "$build" --prefix "$scratch/stripped" --strip >/dev/null
check_installed "$scratch/stripped"
stripped "$scratch/stripped/bin/morvextexture" ||
  fail "cmake --install --strip left symbols, debug information or notes in the tool"

# --- man page ------------------------------------------------------------------------------------
log "linting the man page"
# man prints its warnings on standard error; the page itself goes away.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l man/morvextexture.1 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings on man/morvextexture.1:"$'\n'"$warnings"
# man --warnings passes a line whose quotes roff does not read as quotes: a quote opens an
# argument only at the argument's start, elsewhere it is printed and the words after it run
# together ("bytespastthetoplevel"). So every font macro line is rendered beside its arguments as
# a person reads them (a quoted stretch keeps its spaces; the alternating macros join the rest, .B
# and .I space it), each after a numbered mark, and the two renderings must agree.
lint=$scratch/man-lint
mkdir "$lint"
grep -E '^\.(B|I|BR|RB|BI|IB|IR|RI)[[:space:]]' man/morvextexture.1 >"$lint/lines" || true
awk -v as_read="$lint/as-read" -v as_written="$lint/as-written" '
  BEGIN { print ".TH T 1\n.nh\n.na" > as_read; print ".TH T 1\n.nh\n.na" > as_written }
  {
    mark = ".br\n\\&@@" NR "@@\n.br"
    print mark "\n" $0 > as_written
    line = $0
    sub(/\\".*/, "", line)  # a comment
    macro = line
    sub(/[ \t].*/, "", macro)
    joiner = macro == ".B" || macro == ".I" ? " " : ""
    out = ""; quoted = 0; gap = 0
    for (k = length(macro) + 1; k <= length(line); ++k) {
      c = substr(line, k, 1)
      if (c == "\"") { quoted = !quoted; continue }
      if (!quoted && (c == " " || c == "\t")) { gap = 1; continue }
      if (gap && out != "") out = out joiner
      gap = 0
      if (c == "\\") { c = substr(line, k, 2); ++k }  # an escape, an escaped space too
      out = out c
    }
    print mark "\n\\&" out > as_read
  }' "$lint/lines"
for doc in as-read as-written; do
  # One line of text a mark, fonts and runs of blanks left out.
  groff -man -Tutf8 -P-cbu -rLL=5000n "$lint/$doc" | tr -s ' \n' '  ' |
    sed 's/@@\([0-9]*\)@@/\n\1/g' >"$lint/$doc.txt"
done
garbled=$(awk 'NR == FNR {read[$1] = $0; next} read[$1] != $0 {print $1}' \
  "$lint/as-read.txt" "$lint/as-written.txt" | while read -r n; do sed -n "${n}p" "$lint/lines"; done)
[ -z "$garbled" ] ||
  fail "man/morvextexture.1 renders these lines otherwise than their quotes read:"$'\n'"$garbled"

# --- Debian package ------------------------------------------------------------------------------
log "making the Debian package"
rm -f "$build"/morvextexture_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/morvextexture_*.deb)
if [ ! -f "${debs[0]}" ] || [ ${#debs[@]} -ne 1 ]; then
  fail "cpack made no single morvextexture_*.deb"
fi
deb=${debs[0]}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "morvextexture_${version}_${arch}.deb" ] ||
  fail "unexpected package name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = morvextexture ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not '$version'"
[ "$(field Section)" = graphics ] || fail "Section is '$(field Section)'"
maintainer=$(sed -n 's/^MORVEX_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ "$(field Maintainer)" = "$maintainer" ] ||
  fail "Maintainer is '$(field Maintainer)', not MORVEX_PACKAGE_MAINTAINER '$maintainer'"
[ "$(field Description | wc -l)" -ge 2 ] || fail "no long Description"

# Exactly the installed files, under /usr.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf './usr/%s\n' "${wanted[@]}" | sort)
[ "$files" = "$expected" ] || fail "the package holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"

# Every shared library the packaged tool links directly must belong to a package in Depends; what
# those libraries need in turn (libsquish's OpenMP runtime) comes with their own packages.
dpkg-deb -x "$deb" "$scratch/deb"
check_installed "$scratch/deb/usr"
tool=$scratch/deb/usr/bin/morvextexture
stripped "$tool" || fail "the packaged tool keeps symbols, debug information or notes"
depends=$(field Depends)
log "Depends: $depends"
declared=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort -u)
while read -r lib path; do
  [ -n "$path" ] || fail "$lib, which the tool needs, is not found on this machine"
  owner=""
  # With merged /usr a library may be registered under /lib or /usr/lib.
  for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package owns $path ($lib)"
  grep -qxF "$owner" <<<"$declared" || fail "$lib comes from $owner, which Depends lacks"
done < <(ldd "$tool" | awk -v needed="$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')" \
  'BEGIN {split(needed, names, " "); for (k in names) direct[names[k]] = 1}
   $2 == "=>" && ($1 in direct) {print $1, ($3 == "not" ? "" : $3)}')

# --- lintian -------------------------------------------------------------------------------------
# No overrides: every tag it reports is fixed rather than silenced. Information tags are shown,
# errors and warnings fail the check.
log "lintian $(lintian --version | sed 's/^Lintian v//')"
report=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) && status=0 || status=$?
report=$(grep -v '^running with root privileges is not recommended!$' <<<"$report" || true)
[ -z "$report" ] || echo "$report" >&2
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings on $(basename "$deb")"

# --- apt install ---------------------------------------------------------------------------------
if $install_deb; then
  log "installing $(basename "$deb") with apt"
  apt_install --reinstall "$deb" >/dev/null
  [ "$(command -v morvextexture)" = /usr/bin/morvextexture ] ||
    fail "morvextexture is not /usr/bin/morvextexture after the install"
  if page=$(man -w morvextexture 2>/dev/null); then
    log "man page at $page"
  elif grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    log "dpkg on this machine is set to leave out man pages; not checking the installed page"
  else
    fail "man does not find the installed page"
  fi
  # In an empty folder, so nothing a run might read or write is at hand.
  # Console lines end in CR LF; $(...) takes only the LF away.
  reported=$(cd "$scratch" && morvextexture --version 2>&1) && status=0 || status=$?
  if [ "$status" -ne 0 ] || [ "$reported" != "morvextexture $version"$'\r' ]; then
    fail "morvextexture --version (status $status) printed:"$'\n'"$reported"
  fi
  log "morvextexture --version: ${reported%$'\r'}"
fi
log "package check passed: $deb"
