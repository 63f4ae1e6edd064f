#!/usr/bin/env bash
# Installs the build and test dependencies that a fresh Debian machine lacks.
set -euo pipefail
# libisal-dev: ISA-L, the PNG writer's compressor and CRC-32; libpng-dev and pngcheck: the tests
# read the PNG files back with them; acl: the tests of a folder with a default ACL.
packages=(cmake make g++ libgtest-dev zlib1g-dev libisal-dev libpng-dev pngcheck acl)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
