#!/usr/bin/env bash
# The first run: installs what the build lacks, builds the tool and the two helpers the demo runs
# (not the test suite), writes a small sample cache into sample/ and shows a modder's round trip
# on it: the listing, every texture exported, edits made by the project's own image editor, the
# import and its report, and the undo, after which the cache is the original byte for byte.
#
#   scripts/demo.sh [--no-build] [DIR]
#
# DIR (default: sample in the project root) is made anew; it must be missing, empty, or a folder
# this script made. --no-build runs the programs built before in ${BUILD_DIR:-build} as they are.
# The README's examples run in the sample.
set -euo pipefail
build=yes
dir=""
for argument in "$@"; do
  case "$argument" in
    --no-build) build=no ;;
    --help)
      sed -n '2,11s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    -*) echo "demo.sh: unknown option \"$argument\" (--help shows the usage)" >&2; exit 2 ;;
    *) dir=$(realpath -m -- "$argument") ;;  # as the caller names it, before the cd below
  esac
done
cd "$(dirname "$0")/.."
dir=${dir:-$PWD/sample}
build_dir=${BUILD_DIR:-build}

if [ "$build" = yes ]; then
  source scripts/apt.sh
  # The build's packages alone (scripts/install-deps.sh adds what the tests run): GoogleTest too,
  # as the configure step looks for it, so that scripts/test.sh builds the tests in the same folder
  # later. jq: the README's listing for scripts pipes into it.
  install_missing cmake make g++ libgtest-dev zlib1g-dev libdeflate-dev libpng-dev libstb-dev \
    libsquish-dev jq
  # Static libraries need not wait for the layers below them to be archived before compiling:
  # the layers then build side by side (10 s instead of 20 here).
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_OPTIMIZE_DEPENDENCIES=ON \
    >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target morvextexture morvex_make_sample \
    morvex_edit_image
fi
build_dir=$(cd "$build_dir" && pwd)
export PATH="$build_dir:$build_dir/tools:$PATH"

if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -e "$dir/texture.cache.hdr.rtc" ]; then
  echo "demo.sh: \"$dir\" holds files of its own; give a new folder" >&2
  exit 2
fi
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

# Each step as the user would type it, then what it prints.
step() {
  echo
  echo "\$ $*"
  "$@"
}

step morvex_make_sample .
mkdir original && cp texture.cache.hdr.rtc texture.cache.data.rtc original/
step morvextexture -l
step morvextexture -a --format=png --dir=work
# A red square on the button, half-transparent paint on a DXT1 texture (which holds one bit of
# alpha: the report says what became of it), and two images saved by an editor that clears the
# colours under fully transparent pixels, which the import sees as unchanged.
step morvex_edit_image --square=24,24,16,ff0000 work/ui/button.png
step morvex_edit_image --square=8,8,16,ff000080 work/world/grass.png
step morvex_edit_image --clear-hidden work/ui/logo.png
step morvex_edit_image --clear-hidden work/world/rock.png
step morvextexture --import=work --verbose
step morvextexture --restore
step cmp texture.cache.hdr.rtc original/texture.cache.hdr.rtc
step cmp texture.cache.data.rtc original/texture.cache.data.rtc
echo "(no output: both cache files are the originals again, byte for byte)"
echo
echo "The README's examples run here: export PATH=\"$build_dir:\$PATH\"; cd \"$(pwd)\""
