#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh), runs the test suite under Wine, and
# checks that the Windows converter writes the same outputs as the Linux one for the bundled
# sample and for generated fixtures: the text and binary dumps byte for byte, the check images
# pixel for pixel (either build may deflate with ISA-L or with zlib); makes the
# Windows archive (scripts/package.sh windows) and tests it unpacked into a fresh folder
# (tests/package_windows_test.sh); then runs the dialog scenarios (scripts/dialog-windows.sh) on
# the archive's Quorvel.exe.
#
# The Linux converter comes from $QUORVEL_LINUX_BUILD_DIR when that names a configured build
# (e.g. build/, after scripts/test.sh); otherwise a small one is made in build-windows/linux.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_WINDOWS_BUILD_DIR:-$root/build-windows}
export QUORVEL_WINDOWS_BUILD_DIR=$build

bash "$root/scripts/install-deps.sh" core windows
bash "$root/scripts/build-windows.sh"

step() { printf 'test-windows: %s\n' "$*" >&2; }

linux=${QUORVEL_LINUX_BUILD_DIR:-}
if [ -z "$linux" ] || [ ! -f "$linux/CMakeCache.txt" ]; then
  linux=$build/linux
  cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_GUI=OFF >/dev/null
fi
step "building the Linux converter in $linux"
cmake --build "$linux" -j 2 --target quorvel-convert cross_build_fixtures >"$build/linux-build.log" 2>&1 ||
  { cat "$build/linux-build.log" >&2; exit 1; }

# One Wine session for everything: a prefix inside the build folder, a persistent wineserver and
# Wine's own background services, all started here with their output going nowhere. Started
# by the first program under ctest instead, they would hold ctest's output pipes open, and every
# test would wait for them to go (29 s instead of 0.6 s for eleven tests).
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wine=$root/scripts/wine.sh  # the same address layout every start
stop_wine() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT
[ -f "$WINEPREFIX/system.reg" ] || step "creating the Wine prefix $WINEPREFIX"
mkdir -p "$WINEPREFIX"
# A server still running in this prefix (a program run by hand under Wine) would make
# wineserver -p fail with status 2: it is stopped first.
stop_wine
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 "$wine" wineboot </dev/null >/dev/null 2>&1

step "running the tests under Wine"
ctest --test-dir "$build" --output-on-failure --timeout 300 -j 2

step "comparing the Windows converter's outputs with the Linux converter's"
compare=$build/compare
rm -rf "$compare"
mkdir -p "$compare/linux" "$compare/windows"
"$linux/tests/cross_build_fixtures" write "$compare/linux"
cp "$root/examples/sample.exr" "$compare/linux/"
cp "$compare/linux/"*.exr "$compare/windows/"
inputs=()
for input in "$compare/linux/"*.exr; do inputs+=("$(basename "$input")"); done
(cd "$compare/linux" && timeout 300 "$linux/cli/quorvel-convert" -q -j 2 "${inputs[@]}")
(cd "$compare/windows" && timeout 300 "$wine" "$build/cli/quorvel-convert.exe" -q -j 2 "${inputs[@]}" </dev/null)

passed=0 failed=0
for input in "${inputs[@]}"; do
  base=${input%????}
  for output in "${base}_txt.txt" "${base}_bin.bytes" "${base}_checkimage.png"; do
    if [ ! -f "$compare/windows/$output" ] || [ ! -f "$compare/linux/$output" ]; then
      echo "MISSING: $output" >&2
      failed=$((failed + 1))
    elif [ "${output%.png}" = "$output" ] && cmp -s "$compare/linux/$output" "$compare/windows/$output"; then
      passed=$((passed + 1))
    elif [ "${output%.png}" != "$output" ] &&
      "$linux/tests/cross_build_fixtures" same-pixels "$compare/linux/$output" "$compare/windows/$output"; then
      passed=$((passed + 1))
    else
      echo "DIFFERENT: $output" >&2
      failed=$((failed + 1))
    fi
  done
done
echo "windows-outputs: $passed passed, $failed failed"

step "making the Windows archive and testing it unpacked into a fresh folder"
archive=0
zip=$(bash "$root/scripts/package.sh" windows | tail -n1) &&
  bash "$root/tests/package_windows_test.sh" "$zip" "$linux" || archive=1
stop_wine

# The scenarios drive the dialog as the archive holds it, from the folder it was unpacked into.
step "running the dialog scenarios under Wine and Xvfb"
dialog=0
unpacked=$(compgen -G "$build/package-test/unpacked/quorvel-*-windows-x64/Quorvel.exe" | head -n1 || true)
QUORVEL_DIALOG_EXE=${unpacked:-$build/app/Quorvel.exe} bash "$root/scripts/dialog-windows.sh" || dialog=$?
[ "$failed" -eq 0 ] && [ "$archive" -eq 0 ] && [ -n "$unpacked" ] && [ "$dialog" -eq 0 ]
