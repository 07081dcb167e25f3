#!/usr/bin/env bash
# The Windows archive as a user gets it: unpacked into a fresh folder, its file list checked,
# its programs importing only Windows' own DLLs, a licence for every library on their link
# lines, and its converter run under Wine on the bundled sample against the Linux converter.
# Runs inside scripts/test-windows.sh's Wine session (WINEPREFIX and a running wineserver);
# leaves the unpacked folder in $QUORVEL_WINDOWS_BUILD_DIR/package-test/unpacked for the dialog
# scenarios.
#   package_windows_test.sh ZIP LINUX_BUILD_DIR
set -u
zip=$(realpath "${1:?usage: package_windows_test.sh ZIP LINUX_BUILD_DIR}")
linux=$(realpath "${2:?}")
build=${QUORVEL_WINDOWS_BUILD_DIR:?}
: "${WINEPREFIX:?}"
source_dir=$(cd "$(dirname "$0")/.." && pwd)
wine=$source_dir/scripts/wine.sh  # the same address layout every start
. "$(dirname "$0")/cli_support.sh"

version=$(sed -n 's/^project(Quorvel VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
name=quorvel-$version-windows-x64
check "the archive is named for the project's version" test "$(basename "$zip")" = "$name.zip"

licences="CLI11 GCC-runtime ISA-L Imath OpenEXR libdeflate mingw-w64-runtime zlib"
{
  for file in Quorvel.exe quorvel-convert.exe README.txt; do echo "$name/$file"; done
  for licence in $licences; do echo "$name/licenses/$licence.txt"; done
} | LC_ALL=C sort >expected.txt
unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort >files.txt
check "the archive holds exactly the expected files" diff expected.txt files.txt

unpacked=$build/package-test/unpacked
rm -rf "$build/package-test"
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
folder=$unpacked/$name

# Only DLLs that every Windows has: each one the programs import is one of the system's own.
system32=$WINEPREFIX/drive_c/windows/system32
for program in Quorvel.exe quorvel-convert.exe; do
  x86_64-w64-mingw32-objdump -p "$folder/$program" | sed -n 's/^[[:space:]]*DLL Name: //p' >dlls.txt
  check "$program imports DLLs" test -s dlls.txt
  while read -r dll; do
    check "$program's $dll is a system DLL" test -n "$(find "$system32" -maxdepth 1 -iname "$dll")"
  done <dlls.txt
done

# Every library file on the programs' link lines has its licence in the archive.
licence_of() {  # licence_of LIBRARY_FILE: the licence file that covers it
  case $(basename "$1") in
    libOpenEXR*.a | libIex*.a | libIlmThread*.a) echo OpenEXR ;;
    libImath*.a) echo Imath ;;
    libz.a) echo zlib ;;
    libpng*.a) echo libpng ;;
    libdeflate.a) echo libdeflate ;;
    libisal.a) echo ISA-L ;;
    *) echo "unknown: $1" ;;
  esac
}
for target in app/Quorvel.exe cli/quorvel-convert.exe; do
  awk -v target="build $target:" 'index($0, target) == 1 { found = 1; next }
       found && /^build / { exit }
       found && $1 == "LINK_LIBRARIES" { for (i = 3; i <= NF; i++) print $i }' \
    "$build/build.ninja" >libraries.txt
  check "$target has a link line" test -s libraries.txt
  # Our own libraries are of the build folder; -lNAME are Windows' import libraries and
  # mingw-w64's runtime, whose licences are always in the archive.
  while read -r library; do
    case $library in -* | conversion/* | os/* | dialog_framework/*) continue ;; esac
    licence=$(licence_of "$library")
    check "$target's $library has its licence ($licence)" test -s "$folder/licenses/$licence.txt"
  done <libraries.txt
done
cr_lf() { ! grep -qv $'\r$' "$1"; }
for text in "$folder/README.txt" "$folder"/licenses/*.txt; do
  check "$(basename "$text") has CR LF line ends" cr_lf "$text"
done
check "README.txt names the version" grep -qF "Quorvel $version for Windows" "$folder/README.txt"
check "README.txt has no placeholder left" test -z "$(grep -F @ "$folder/README.txt")"

# The converter from the unpacked folder, under Wine, on the sample in a folder of its own.
mkdir windows linux
cp "$source_dir/examples/sample.exr" windows/
cp "$source_dir/examples/sample.exr" linux/
"$linux/cli/quorvel-convert" -q linux/sample.exr
check "the archive's converter says the project's version" \
  grep -qF "$version" <(timeout 120 "$wine" "$folder/quorvel-convert.exe" --version </dev/null)
(cd windows && timeout 300 "$wine" "$folder/quorvel-convert.exe" -q sample.exr </dev/null)
check "the archive's converter converts the sample" test $? -eq 0
for output in sample_txt.txt sample_bin.bytes; do
  check "the archive's converter writes $output as the Linux one does" cmp -s "linux/$output" "windows/$output"
done
check "the archive's converter writes the check image's pixels as the Linux one does" \
  "$linux/tests/cross_build_fixtures" same-pixels linux/sample_checkimage.png windows/sample_checkimage.png

finish "package_windows"
