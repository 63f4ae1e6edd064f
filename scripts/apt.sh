# shellcheck shell=bash
# Sourced, not run, by the scripts that install what they need from Debian's packages, each with
# its own list:
#
#   source scripts/apt.sh
#   install_missing PACKAGE...   installs those of the packages that dpkg does not know as
#                                installed (after an apt-get update); nothing when all are there
#   apt_install ARGUMENT...      apt-get install ARGUMENT... as root (sudo where not root), with
#                                no questions and no recommended packages

apt_install() {
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  # sudo drops the environment, so the front end is set beneath it.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

install_missing() {
  local package missing=() as_root=()
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "== installing ${missing[*]}" >&2
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update
  apt_install "${missing[@]}"
}
