#!/usr/bin/env bash
# Makes sure the locale given (e.g. de_DE.UTF-8, whose decimal separator is a comma) exists, so
# the test that converts under it can run; generates it from Debian's locales package if needed.
set -euo pipefail
name=${1:?usage: ensure-locale.sh LANGUAGE_TERRITORY.UTF-8}
language=${name%%.*}
normalised=$(printf '%s' "$name" | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')
if locale -a 2>/dev/null | tr 'A-Z' 'a-z' | grep -qx "$normalised"; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "ensure-locale: $name is missing and generating it needs root" >&2
  exit 1
fi
localedef -i "$language" -f UTF-8 "$name"
