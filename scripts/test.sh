#!/usr/bin/env bash
# Installs the dependencies, builds Quorvel with its tests and runs every test: as built, again
# under a comma-decimal locale, again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and then fuzzes the conversion for a minute ($QUORVEL_FUZZ_SECONDS).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" core gui
bash "$root/scripts/ensure-locale.sh" de_DE.UTF-8
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure --timeout 300
bash "$root/scripts/test-locale.sh"
bash "$root/scripts/test-sanitize.sh"
bash "$root/scripts/fuzz.sh" "${QUORVEL_FUZZ_SECONDS:-60}"
