#!/usr/bin/env bash
# Checks the installation and the Debian package of morvextexture.
#
#   scripts/package-check.sh [--install] [BUILD_DIR]
#
# Builds BUILD_DIR (default build-package: Release, no tests, GoogleTest hidden, so the tool is
# shown to build without it), or reuses it when it is already configured; installs into a
# temporary prefix and checks the three installed files; lints the man page; makes the .deb
# with cpack and checks its files, its fields and that it declares the package of every shared
# library the tool links. With --install it then installs the .deb with apt and runs the
# installed tool (the package stays installed).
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

# Build dependencies as the tests have them, plus what packaging needs: dpkg-shlibdeps
# (dpkg-dev), file (cpack tells executables by it), man and groff for the lint.
scripts/install-deps.sh
packages=(dpkg-dev file man-db groff-base binutils)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi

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
log "installing into a temporary prefix"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
wanted=(bin/morvextexture share/man/man1/morvextexture.1 share/doc/morvextexture/README.md)
for f in "${wanted[@]}"; do
  [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done
[ -x "$prefix/bin/morvextexture" ] || fail "the installed tool is not executable"
cmp -s "$prefix/share/man/man1/morvextexture.1" man/morvextexture.1 ||
  fail "the installed man page differs from man/morvextexture.1"

# --- man page ------------------------------------------------------------------------------------
log "linting the man page"
# man prints its warnings on standard error; the page itself goes away.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l man/morvextexture.1 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings on man/morvextexture.1:"$'\n'"$warnings"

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
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Description | wc -l)" -ge 2 ] || fail "no long Description"

# Exactly the three files, under /usr.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf './usr/%s\n' "${wanted[@]}" | sort)
[ "$files" = "$expected" ] || fail "the package holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"

# Every shared library the packaged tool needs must belong to a package in Depends.
dpkg-deb -x "$deb" "$scratch/deb"
tool=$scratch/deb/usr/bin/morvextexture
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
done < <(ldd "$tool" | awk '$2 == "=>" {print $1, ($3 == "not" ? "" : $3)}')

# --- apt install ---------------------------------------------------------------------------------
if $install_deb; then
  log "installing $(basename "$deb") with apt"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends \
    --reinstall "$deb" >/dev/null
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
  reported=$(cd "$scratch" && morvextexture --version 2>&1) && status=0 || status=$?
  if [ "$status" -eq 0 ] && [ "$reported" = "morvextexture $version" ]; then
    log "morvextexture --version: $reported"
  elif grep -q 'unrecognized option "--version"' <<<"$reported"; then
    # A build older than --version: the usage text must still come, with status 0.
    log "this build has no --version yet; checking the usage text instead"
    usage=$(cd "$scratch" && morvextexture) || fail "the installed tool without arguments failed"
    grep -q '^Usage: morvextexture' <<<"$usage" || fail "the installed tool printed no usage text"
  else
    fail "morvextexture --version (status $status) printed:"$'\n'"$reported"
  fi
fi
log "package check passed: $deb"
