#!/usr/bin/env bash
# The Debian package as a user gets it: unpacked into a scratch root (never installed into this
# machine's system), its file list and control fields checked against what it must hold, and
# its converter run from there on the bundled sample, against the build's converter.
#   QUORVEL_CONVERT=build/cli/quorvel-convert bash tests/package_deb_test.sh dist/quorvel_V_amd64.deb
set -u
deb=$(realpath "${1:?usage: package_deb_test.sh PACKAGE.deb}")
convert=$(realpath "${QUORVEL_CONVERT:?}")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$(dirname "$0")/cli_support.sh"

version=$(sed -n 's/^project(Quorvel VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
check "the project's version is read from CMakeLists.txt" test -n "$version"
check "the package is named for the project's version" \
  test "$(basename "$deb")" = "quorvel_${version}_amd64.deb"

# Every file and link the package must hold, and nothing else (directories aside).
cat >expected.txt <<'EOF'
-rwxr-xr-x ./usr/bin/Quorvel
-rwxr-xr-x ./usr/bin/quorvel-convert
-rw-r--r-- ./usr/share/applications/quorvel.desktop
-rw-r--r-- ./usr/share/bash-completion/completions/quorvel-convert
-rw-r--r-- ./usr/share/doc/quorvel/changelog.gz
-rw-r--r-- ./usr/share/doc/quorvel/cluster.md
-rw-r--r-- ./usr/share/doc/quorvel/copyright
-rw-r--r-- ./usr/share/icons/hicolor/16x16/apps/quorvel.png
-rw-r--r-- ./usr/share/icons/hicolor/24x24/apps/quorvel.png
-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/quorvel.png
-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/quorvel.png
-rw-r--r-- ./usr/share/icons/hicolor/48x48/apps/quorvel.png
-rw-r--r-- ./usr/share/man/man1/Quorvel.1.gz
-rw-r--r-- ./usr/share/man/man1/quorvel-convert.1.gz
-rwxr-xr-x ./usr/share/quorvel/quorvel-array.sbatch
EOF
dpkg-deb -c "$deb" >contents.txt
awk '$1 !~ /^d/ { print $1, $6 }' contents.txt | LC_ALL=C sort -k2 >files.txt
check "the package holds exactly the expected files, with their modes" \
  diff <(LC_ALL=C sort -k2 expected.txt) files.txt
check "every entry belongs to root" test -z "$(awk '$2 != "root/root"' contents.txt)"
check "every directory is rwxr-xr-x" test -z "$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' contents.txt)"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package is quorvel" test "$(field Package)" = quorvel
check "Version is the project's version" test "$(field Version)" = "$version"
check "Architecture is amd64" test "$(field Architecture)" = amd64
check "Maintainer names an address" grep -qE '^.+ <[^ @]+@[^ @]+>$' <<<"$(field Maintainer)"
check "Depends is not empty" test -n "$(field Depends)"
check "Description has a synopsis and a long text" test "$(field Description | wc -l)" -gt 3
check "Section and Priority are set" test -n "$(field Section)" -a -n "$(field Priority)"

root=$work/root
dpkg-deb -x "$deb" "$root"
# Each shared library the programs need comes from a Debian package that Depends names.
depends=" $(field Depends | sed 's/([^)]*)//g; s/[,|]/ /g') "
for program in "$root/usr/bin/quorvel-convert" "$root/usr/bin/Quorvel"; do
  name=$(basename "$program")
  check "$name runs without a search path of its own" \
    test -z "$(readelf -d "$program" | grep -E 'RPATH|RUNPATH')"
  check "$name is stripped" test -z "$(readelf -S "$program" | grep -F .symtab)"
  check "$name finds every library it needs on this system" \
    test -z "$(env -u LD_LIBRARY_PATH ldd "$program" | grep 'not found')"
  for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    path=$(env -u LD_LIBRARY_PATH ldd "$program" | awk -v lib="$library" '$1 == lib { print $3 }')
    owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n1 | cut -d: -f1)
    [ -n "$owner" ] || owner=$(dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1)
    check "$name's $library comes from a package that Depends names ($owner)" \
      grep -qF " $owner " <<<"$depends"
  done
done

# The documents: the changelog's latest entry is this version's, the manual pages' FILES are
# files of the package, the desktop entry starts a program of the package with its icon.
check "the changelog's latest entry is for $version" \
  grep -qxF "quorvel ($version) unstable; urgency=medium" <(zcat "$root/usr/share/doc/quorvel/changelog.gz" | head -n1)
check "the copyright file is machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$root/usr/share/doc/quorvel/copyright"
zcat "$root/usr/share/man/man1/quorvel-convert.1.gz" >quorvel-convert.1
sed -n '/^\.SH FILES/,/^\.SH/s/^\.I \(.*\)$/\1/p' quorvel-convert.1 | sed 's/\\-/-/g' >man-files.txt
check "the manual page names the installed files" test "$(wc -l <man-files.txt)" -eq 2
while read -r path; do
  check "the manual page's $path is in the package" test -f "$root$path"
done <man-files.txt
check "the manual page says the program's version" grep -qF "$version" quorvel-convert.1
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/usr/share/applications/quorvel.desktop")
icon_name=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/quorvel.desktop")
check "the desktop entry's program $exec_name is in the package" test -x "$root/usr/bin/$exec_name"
check "the desktop entry's icon $icon_name is in the package" \
  test -f "$root/usr/share/icons/hicolor/48x48/apps/$icon_name.png"

# The converter from the scratch root, on the bundled sample: what the build's converter writes
# (a check image's record of its source names the input's own path, so it is left out).
packaged=$root/usr/bin/quorvel-convert
check "the packaged converter says the project's version" grep -qF "$version" <("$packaged" --version)
mkdir packaged built
cp "$source_dir/examples/sample.exr" packaged/
cp "$source_dir/examples/sample.exr" built/
"$convert" -q built/sample.exr
check "the packaged converter converts the sample" env -u LD_LIBRARY_PATH "$packaged" -q packaged/sample.exr
for output in sample_txt.txt sample_bin.bytes sample_checkimage.png; do
  check "the packaged converter writes $output as the build's does" same_output "built/$output" "packaged/$output"
done
check "the packaged job script is the one in cluster/" \
  cmp -s "$source_dir/cluster/quorvel-array.sbatch" "$root/usr/share/quorvel/quorvel-array.sbatch"

finish "package_deb"
