#!/usr/bin/env bash
# Runs the test suite of build/ (or $QUORVEL_BUILD_DIR) again with LC_ALL=de_DE.UTF-8, a locale
# whose decimal separator is a comma, generating the locale when it is missing. The text output
# must not change: tests/LocaleTest.cpp adopts the locale and compares the bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh" core locale
bash "$root/scripts/ensure-locale.sh" de_DE.UTF-8
LC_ALL=de_DE.UTF-8 ctest --test-dir "$build" --output-on-failure --timeout 300
