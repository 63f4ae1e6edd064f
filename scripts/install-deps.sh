#!/usr/bin/env bash
# Installs the build and test dependencies that a fresh Debian machine lacks.
set -euo pipefail
source "$(dirname "$0")/apt.sh"
# libdeflate-dev: the compressor of the PNG rows and of the payloads written into a cache, and
# the inflater of plain PNG files read back; libpng-dev: the PNG reader, and the
# tests read the PNG files back with it and pngcheck; libstb-dev: the TGA reader; libsquish-dev:
# the block encoder; imagemagick (identify, convert) and python3-pil (Pillow, for /usr/bin/python3):
# the independent readers of the PNG and DDS files; acl (setfacl): the tests of a folder with a
# default ACL; e2fsprogs (mkfs.ext4): the tests on a loop-mounted ext4 image. A test that finds one
# of these missing skips, and .ci/run fails on that skip.
packages=(cmake make g++ libgtest-dev zlib1g-dev libdeflate-dev libpng-dev libstb-dev
          libsquish-dev pngcheck imagemagick python3-pil acl e2fsprogs)
install_missing "${packages[@]}"
