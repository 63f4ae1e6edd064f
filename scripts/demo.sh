#!/usr/bin/env bash
# Installs what is missing, builds, generates a small sample cache in sample/ and runs the tool on
# it: list it, export one texture by name, export them all. The README's examples run in sample/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# jq: the README's listing for scripts pipes into it.
if ! command -v jq >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends jq
fi
scripts/build.sh
tool=$PWD/${BUILD_DIR:-build}/morvextexture
rm -rf sample && mkdir -p sample
"${BUILD_DIR:-build}"/tools/morvex_make_sample sample
cd sample
echo "== morvextexture -l"
"$tool" -l
echo "== morvextexture -e ui/button -o button.tga"
"$tool" -e ui/button -o button.tga
echo "== morvextexture -a"
"$tool" -a
echo "== written in sample/:"
ls -l ./*.tga ./*/*.tga
