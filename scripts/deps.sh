#!/usr/bin/env bash
# Installs, with apt-get, whatever of Trellum's build and test needs is missing.
# Sourced by the other scripts; run it alone to prepare a machine.
set -euo pipefail

trellum_packages=(
  cmake g++ make clang
  qt6-base-dev qt6-base-private-dev qt6-serialport-dev qt6-svg-dev libgl-dev
  qt6-qpa-plugins qt6-image-formats-plugins fonts-dejavu-core
  desktop-file-utils appstream shared-mime-info man-db dpkg-dev
  dbus-daemon python3-dbusmock nqc
)

trellum_install_missing() {
  local missing=()
  for p in "${trellum_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  trellum_install_missing "$@"
fi
