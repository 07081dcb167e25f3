#!/usr/bin/env bash
# Builds the native Windows programs (quorvel-convert.exe and the test programs) with the
# mingw-w64 cross compiler, from a fresh Debian machine: installs the toolchain and Wine, fetches
# Debian's source packages of Imath, OpenEXR, libpng, libdeflate and ISA-L, cross-builds them as
# static libraries,
# then configures and builds Quorvel into build-windows/ (or $QUORVEL_WINDOWS_BUILD_DIR), with
# any extra CMake arguments given. A second run skips every step that is already done.
#
#   bash scripts/build-windows.sh            # build-windows/cli/quorvel-convert.exe
#   bash scripts/test-windows.sh             # the same, then the tests under Wine
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_WINDOWS_BUILD_DIR:-$root/build-windows}
deps=$build/deps
sources=$deps/src
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=2  # the machine is shared: never more than two compilers at once
# The suite of the source packages: Debian's release of the machine, whose binary packages the
# Linux build links, so that both builds decode and encode with the same library versions.
suite=${QUORVEL_DEBIAN_SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}

bash "$root/scripts/install-deps.sh" windows

step() { printf 'build-windows: %s\n' "$*" >&2; }

# apt-get source needs deb-src entries. Each enabled apt source of the release gets a source twin,
# written once beside the machine's own lists.
add_source_twins() {
  local twins=/etc/apt/sources.list.d/quorvel-deb-src
  local file
  : >"$twins.sources.new"
  : >"$twins.list.new"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && [ "$file" != "$twins.sources" ] || continue
    # deb822 stanzas: each one whose Types include deb, again with Types: deb-src.
    awk 'function flush() { if (keep) printf "%s\n", stanza; stanza = ""; keep = 0 }
         /^[[:space:]]*$/ { flush(); next }
         /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") keep = 1
                     stanza = stanza "Types: deb-src\n"; next }
         { stanza = stanza $0 "\n" }
         END { flush() }' "$file" >>"$twins.sources.new"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && [ "$file" != "$twins.list" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$twins.list.new"
  done
  mv "$twins.sources.new" "$twins.sources"
  mv "$twins.list.new" "$twins.list"
  apt-get update -qq
}

fetch_source() {  # fetch_source PACKAGE: unpacks Debian's source of PACKAGE/suite into $sources
  local package=$1
  if compgen -G "$sources/$package-*/debian" >/dev/null; then return; fi
  mkdir -p "$sources"
  if ! apt-get source --print-uris -qq "$package/$suite" >/dev/null 2>&1; then
    step "adding deb-src entries for apt-get source"
    add_source_twins
  fi
  step "fetching the source of $package/$suite"
  (cd "$sources" && apt-get source -qq "$package/$suite" >/dev/null 2>&1) ||
    (cd "$sources" && apt-get source "$package/$suite")
}

source_dir() { compgen -G "$sources/$1-*/debian" | head -n1 | xargs dirname; }

cross_build() {  # cross_build NAME SOURCE_DIR [CMAKE ARGS...]: static build into $prefix, once
  local name=$1 dir=$2
  shift 2
  [ -f "$prefix/.built-$name" ] && return
  step "cross-building $name"
  rm -rf "$deps/build-$name"
  cmake -S "$dir" -B "$deps/build-$name" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQUORVEL_WINDOWS_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    "$@" >"$deps/build-$name.log" 2>&1 || { cat "$deps/build-$name.log" >&2; return 1; }
  cmake --build "$deps/build-$name" -j "$jobs" --target install >>"$deps/build-$name.log" 2>&1 ||
    { tail -n 60 "$deps/build-$name.log" >&2; return 1; }
  touch "$prefix/.built-$name"
}

for package in imath openexr libpng1.6 libdeflate libisal; do fetch_source "$package"; done
mkdir -p "$prefix"

# OpenEXR enables its AVX inverse DCT and F16C conversions of DWA data only where __LP64__ is
# defined, which 64-bit Windows (LLP64) never is. Without them a DWA file decodes through the
# scalar code, whose rounding differs from the AVX code's that the Linux library runs: a few
# samples in a thousand come out a unit or two apart. The inline assembly declares every xmm
# register it uses, so the compiler keeps the ones that Windows' calling convention preserves.
openexr_specific=$(source_dir openexr)/src/lib/OpenEXR/ImfSystemSpecific.h
if grep -q '^    #ifdef __LP64__' "$openexr_specific"; then
  sed -i 's/^    #ifdef __LP64__/    #if defined(__LP64__) || defined(_WIN64)/' "$openexr_specific"
  rm -f "$prefix/.built-openexr"
fi

# With mingw's libstdc++, which has no wide-character fopen, OpenEXR opens an output file itself
# with _wsopen_s, and without _O_TRUNC: a file written over a longer one keeps the old file's
# tail behind its own last chunk, where a std::ofstream (and so the Linux library) starts it
# empty. A fixture written over a larger one then reads as a whole image even when cut to 60 %
# of the file's length, since the cut falls in the stale tail. Truncated as on Linux here.
openexr_stdio=$(source_dir openexr)/src/lib/OpenEXR/ImfStdIO.cpp
if grep -q '^        _O_WRONLY | _O_CREAT | _O_BINARY,$' "$openexr_stdio"; then
  sed -i 's/^        _O_WRONLY | _O_CREAT | _O_BINARY,$/        _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,/' "$openexr_stdio"
  rm -f "$prefix/.built-openexr"
fi

cross_build imath "$(source_dir imath)" -DPYTHON=OFF -DIMATH_INSTALL_PKG_CONFIG=OFF
cross_build openexr "$(source_dir openexr)" -DOPENEXR_BUILD_TOOLS=OFF \
  -DOPENEXR_INSTALL_EXAMPLES=OFF -DOPENEXR_INSTALL_PKG_CONFIG=OFF -DOPENEXR_FORCE_INTERNAL_IMATH=OFF
cross_build libpng "$(source_dir libpng1.6)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
cross_build googletest /usr/src/googletest -Dgtest_force_shared_crt=OFF

# libdeflate (ZIP chunks) and ISA-L (the check image) are built by their own makefiles, which
# know mingw; each gets the pkg-config file that the Linux packages install, so that the Windows
# build finds them the way the Linux one does.
write_pc() {  # write_pc NAME VERSION LIBRARY: $prefix/lib/pkgconfig/NAME.pc linking -lLIBRARY
  mkdir -p "$prefix/lib/pkgconfig"
  printf '%s\n' "prefix=$prefix" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
    "Name: $1" "Description: $1, cross-built for Windows" "Version: $2" \
    "Libs: -L\${libdir} -l$3" 'Cflags: -I${includedir}' >"$prefix/lib/pkgconfig/$1.pc"
}
version_of() { local dir; dir=$(source_dir "$1"); echo "${dir##*-}"; }  # from the source folder's name
make_build() {  # make_build NAME: runs the rest as the build of NAME, once, logged
  local name=$1
  shift
  [ -f "$prefix/.built-$name" ] && return 1
  step "cross-building $name"
  "$@" >"$deps/build-$name.log" 2>&1 || { tail -n 60 "$deps/build-$name.log" >&2; exit 1; }
}
cross=x86_64-w64-mingw32
if make_build libdeflate make -C "$(source_dir libdeflate)" -j "$jobs" CC=$cross-gcc-posix \
  AR=$cross-gcc-ar-posix libdeflatestatic.lib; then
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$(source_dir libdeflate)/libdeflate.h" "$prefix/include/"
  cp "$(source_dir libdeflate)/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  write_pc libdeflate "$(version_of libdeflate)" deflate
  touch "$prefix/.built-libdeflate"
fi
# ISA-L's assembly is what makes it fast: nasm assembles it for win64.
if make_build isal make -C "$(source_dir libisal)" -f Makefile.unx -j "$jobs" arch=mingw host_cpu=x86_64 \
  CC=$cross-gcc-posix AR=$cross-gcc-ar-posix AS=nasm bin/isa-l.a; then
  mkdir -p "$prefix/include/isa-l" "$prefix/lib"
  cp "$(source_dir libisal)"/include/*.h "$prefix/include/isa-l/"
  cp "$(source_dir libisal)/bin/isa-l.a" "$prefix/lib/libisal.a"
  write_pc libisal "$(version_of libisal)" isal
  touch "$prefix/.built-isal"
fi

# CLI11 is header-only: Debian's headers and package files, copied into the prefix so that the
# cross build never has the host's /usr/include on its include path.
if [ ! -f "$prefix/.built-cli11" ]; then
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/CLI "$prefix/include/"
  cp -r /usr/share/cmake/CLI11 "$prefix/share/cmake/"
  touch "$prefix/.built-cli11"
fi
# nlohmann/json likewise: header-only, Debian's headers and package files.
if [ ! -f "$prefix/.built-nlohmann-json" ]; then
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  touch "$prefix/.built-nlohmann-json"
fi

step "building Quorvel for Windows in $build"
# The test programs are asked for their tests when ctest runs, under the Wine that the test
# script has started, not at build time.
cmake -S "$root" -B "$build" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEL_WINDOWS_PREFIX="$prefix" -DQUORVEL_BUILD_GUI=ON \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST "$@" >/dev/null
cmake --build "$build" -j "$jobs"
