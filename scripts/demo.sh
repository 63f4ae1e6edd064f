#!/usr/bin/env bash
# Installs what is missing, builds, generates a small sample cache in sample/ and runs the tool on
# it: list it, export one texture by name, export them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
tool=$PWD/${BUILD_DIR:-build}/morvextexture
rm -rf sample && mkdir -p sample
"${BUILD_DIR:-build}"/tools/morvex_make_sample sample
cd sample
echo "== morvextexture -l"
"$tool" -l
echo "== morvextexture -e plasma -o plasma-by-name.tga"
"$tool" -e plasma -o plasma-by-name.tga
echo "== morvextexture -a"
"$tool" -a
echo "== written in sample/:"
ls -l ./*.tga
