#!/usr/bin/env bash
# Installs what building and testing Quorvel needs, from Debian's packages, plus the lists named
# as arguments (e.g. "windows"). Run as root; does nothing (and needs no network) when everything
# is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libopenexr-dev libpng-dev zlib1g-dev libcli11-dev
  libgtest-dev libgmock-dev
)
# Each argument names a further list, scripts/packages/NAME.txt, one package per line.
for list in "$@"; do
  file="$(dirname "$0")/packages/$list.txt"
  [ -f "$file" ] || { echo "install-deps: no package list $file" >&2; exit 2; }
  while read -r package _; do
    [ -z "$package" ] || [ "${package#\#}" != "$package" ] || packages+=("$package")
  done <"$file"
done
if [ "${QUORVEL_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$QUORVEL_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
