#!/usr/bin/env bash
# Installs Debian packages from the lists in scripts/packages/ named as arguments (default:
# core), one package per line, '#' starting a comment. Run as root; does nothing, and needs no
# network, when everything is already there.
#   install-deps.sh core gui
set -euo pipefail
lists_dir=$(cd "$(dirname "$0")" && pwd)/packages
[ $# -gt 0 ] || set -- core

packages=()
for list in "$@"; do
  [ -f "$lists_dir/$list.txt" ] || { echo "install-deps: no package list '$list'" >&2; exit 2; }
  while read -r package _; do
    [ -n "$package" ] && [ "${package#\#}" = "$package" ] && packages+=("$package")
  done <"$lists_dir/$list.txt"
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: installing packages needs root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
