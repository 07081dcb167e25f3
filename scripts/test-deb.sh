#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh deb, which also runs lintian on it) and tests it
# as a user gets it (tests/package_deb_test.sh): unpacked into a scratch root, its files and
# fields checked, its converter run on the bundled sample against the build's converter.
#
# The build's converter comes from $QUORVEL_LINUX_BUILD_DIR (default build/, made by
# scripts/build.sh when it is not configured yet).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=${QUORVEL_LINUX_BUILD_DIR:-$root/build}
deb=$(bash "$root/scripts/package.sh" deb | tail -n1)
[ -f "$linux/CMakeCache.txt" ] || QUORVEL_BUILD_DIR=$linux bash "$root/scripts/build.sh"
cmake --build "$linux" -j 2 --target quorvel-convert >/dev/null
QUORVEL_CONVERT=$linux/cli/quorvel-convert bash "$root/tests/package_deb_test.sh" "$deb"
