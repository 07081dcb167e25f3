#!/usr/bin/env bash
# Builds what a user installs, into dist/:
#
#   bash scripts/package.sh deb        # dist/quorvel_VERSION_amd64.deb, checked with lintian
#   bash scripts/package.sh windows    # dist/quorvel-VERSION-windows-x64.zip
#
# Each installs what it needs (scripts/install-deps.sh, as root) and builds what is missing: the
# Debian package from its own build folder, build-deb/ (installed under /usr, with Debian's
# hardening flags), the Windows archive from scripts/build-windows.sh's build-windows/ (which
# cross-builds the libraries first where they are not there yet).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${QUORVEL_DIST_DIR:-$root/dist}
what=${1:-}

step() { printf 'package: %s\n' "$*" >&2; }
cached_version() {  # cached_version BUILD_DIR: the project's version as that build configured it
  sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$1/CMakeCache.txt"
}

deb() {
  local build=${QUORVEL_DEB_BUILD_DIR:-$root/build-deb}
  bash "$root/scripts/install-deps.sh" core gui deb
  step "building the programs for the package in $build"
  # Debian's hardening of programs: fortified libc calls, and a read-only table of relocations
  # resolved at start (-z relro -z now).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUORVEL_BUILD_TESTS=OFF -DCMAKE_C_FLAGS=-D_FORTIFY_SOURCE=2 -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 \
    "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now" >/dev/null
  cmake --build "$build" -j 2
  local version
  version=$(cached_version "$build")
  local package=quorvel_${version}_amd64.deb
  step "packing $package"
  rm -f "$build/packages/$package"
  (cd "$build" && cpack --config CPackConfig.cmake -G DEB >"$build/cpack.log" 2>&1) ||
    { cat "$build/cpack.log" >&2; exit 1; }
  mkdir -p "$dist"
  cp "$build/packages/$package" "$dist/$package"
  step "checking $package with lintian"
  local status=0
  lintian --fail-on error,warning,info "$dist/$package" >"$build/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$build/lintian.log" >&2 || true
  [ "$status" -eq 0 ] || { step "lintian reports faults in $dist/$package"; exit 1; }
  echo "$dist/$package"
}

windows() {
  local build=${QUORVEL_WINDOWS_BUILD_DIR:-$root/build-windows}
  export QUORVEL_WINDOWS_BUILD_DIR=$build
  bash "$root/scripts/install-deps.sh" windows
  bash "$root/scripts/build-windows.sh"
  local version
  version=$(cached_version "$build")
  local name=quorvel-$version-windows-x64
  local stage=$build/package/$name
  step "putting $name.zip together in $build/package"
  rm -rf "$build/package"
  mkdir -p "$stage/licenses"
  for program in "$build/app/Quorvel.exe" "$build/cli/quorvel-convert.exe"; do
    x86_64-w64-mingw32-strip --strip-unneeded -o "$stage/$(basename "$program")" "$program"
  done
  # Texts with CR LF line ends, as Notepad and the rest of Windows read them.
  crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
  sed "s/@VERSION@/$version/g" "$root/packaging/windows/README.txt" >"$build/package/README.txt"
  crlf "$build/package/README.txt" "$stage/README.txt"
  # The licences of what the programs are linked from: the cross-built libraries' Debian source
  # packages, and the Debian packages of zlib, CLI11 (compiled into quorvel-convert.exe) and
  # mingw-w64's C and C++ runtimes.
  local sources=$build/deps/src
  local -A licence=(
    [OpenEXR]=$(compgen -G "$sources/openexr-*/debian/copyright" | head -n1)
    [Imath]=$(compgen -G "$sources/imath-*/debian/copyright" | head -n1)
    [libdeflate]=$(compgen -G "$sources/libdeflate-*/debian/copyright" | head -n1)
    [ISA-L]=$(compgen -G "$sources/libisal-*/debian/copyright" | head -n1)
    [zlib]=/usr/share/doc/libz-mingw-w64-dev/copyright
    [CLI11]=/usr/share/doc/libcli11-dev/copyright
    [mingw-w64-runtime]=/usr/share/doc/mingw-w64-x86-64-dev/copyright
    [GCC-runtime]=/usr/share/doc/gcc-mingw-w64-base/copyright
  )
  local library
  for library in "${!licence[@]}"; do
    [ -f "${licence[$library]}" ] || { step "no licence text for $library: ${licence[$library]}"; exit 1; }
    crlf "${licence[$library]}" "$stage/licenses/$library.txt"
  done
  mkdir -p "$dist"
  rm -f "$dist/$name.zip"
  (cd "$build/package" && zip -q -X -r -9 "$dist/$name.zip" "$name")
  echo "$dist/$name.zip"
}

case $what in
  deb) deb ;;
  windows) windows ;;
  *) echo "usage: bash scripts/package.sh deb|windows" >&2; exit 2 ;;
esac
