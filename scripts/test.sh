#!/usr/bin/env bash
# Installs the dependencies, builds Quorvel with its tests and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" core gui
bash "$root/scripts/ensure-locale.sh" de_DE.UTF-8
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure --timeout 300
