#!/usr/bin/env bash
# Installs the dependencies, builds Quorvel with its tests and runs every test: as built, on the
# Debian package it makes, again under a comma-decimal locale, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then fuzzes the conversion for a minute ($QUORVEL_FUZZ_SECONDS), and last builds and tests the
# Windows programs under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" core gui
bash "$root/scripts/ensure-locale.sh" de_DE.UTF-8
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure --timeout 300
# The Debian package, built into dist/ and tested unpacked into a scratch root.
bash "$root/scripts/test-deb.sh"
bash "$root/scripts/test-locale.sh"
bash "$root/scripts/test-sanitize.sh"
bash "$root/scripts/fuzz.sh" "${QUORVEL_FUZZ_SECONDS:-60}"
# The Windows build, cross-compiled and tested under Wine (about 8 minutes the first time).
# QUORVEL_SKIP_WINDOWS=1 leaves it out of a local run.
if [ "${QUORVEL_SKIP_WINDOWS:-}" != 1 ]; then
  QUORVEL_LINUX_BUILD_DIR="$root/build" bash "$root/scripts/test-windows.sh"
fi
