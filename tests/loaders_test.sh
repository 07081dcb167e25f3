#!/usr/bin/env bash
# The loaders that docs/formats.md shows for the binary dump, taken from the document as they
# stand and run on converted frames: numpy's must give rgb[y, x] as the text dump prints it, and
# C#'s (compiled with Mono's mcs) must hand back every sample in its place, which is checked by
# writing the array out again in the documented layout and comparing it with the file.
# Argument: numpy or csharp. Skipped (exit status 77) when that language's tools are missing.
set -u
convert=${QUORVEL_CONVERT:?}
make_sample=${QUORVEL_MAKE_SAMPLE:?}
language=${1:?numpy or csharp}
formats=$(cd "$(dirname "$0")/.." && pwd)/docs/formats.md

case $language in
numpy)
  # Debian's python3-numpy is in the system's Python, which another on the PATH may hide.
  python=
  for candidate in python3 /usr/bin/python3; do
    "$candidate" -c 'import numpy' 2>/dev/null && { python=$candidate; break; }
  done
  [ -n "$python" ] || { echo "loaders: SKIPPED: python3-numpy is missing"; exit 77; }
  fence=python ;;
csharp)
  { command -v mcs && command -v mono; } >/dev/null || { echo "loaders: SKIPPED: mono-mcs is missing"; exit 77; }
  fence=csharp ;;
*) echo "loaders: no loader for '$language'" >&2; exit 2 ;;
esac
. "$(dirname "$0")/cli_support.sh"

# The document's one block of that language.
awk -v fence="$fence" '$0 == "```" fence { inside = 1; blocks++; next } $0 == "```" { inside = 0 } inside' \
  "$formats" >loader.txt
check "docs/formats.md has the $fence loader" test -s loader.txt
check "docs/formats.md has one $fence block" test "$(grep -c "^\`\`\`$fence\$" "$formats")" = 1

# Frames wider than high and higher than wide, and one column or row more than a square, so that
# a swapped width and height or a transposed array shows.
frames=(7x5 5x9 64x48 2x2)
for size in "${frames[@]}"; do
  "$make_sample" "f$size.exr" "${size%x*}" "${size#*x}" && "$convert" "f$size.exr" || exit 1
done

if [ "$language" = numpy ]; then
  cp loader.txt quorvel_loader.py
  for size in "${frames[@]}"; do
    "$python" - "f${size}_bin.bytes" "f${size}_txt.txt" "${size%x*}" "${size#*x}" >result.txt 2>&1 <<'PY'
import sys
import numpy as np
from quorvel_loader import load_bytes

binary, text, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rgb = load_bytes(binary)
assert rgb.shape == (height, width, 3), rgb.shape
assert rgb.dtype == np.float32, rgb.dtype
lines = open(text, "rb").read().decode("ascii").split("\r\n")
assert lines[0] == "%d;%d" % (width, height), lines[0]
for y in range(height):
    for x in range(width):
        printed = "%f;%f;%f" % tuple(float(v) for v in rgb[y, x])
        assert printed == lines[1 + y * width + x], (y, x, printed, lines[1 + y * width + x])
print("same")
PY
    check "numpy: f$size: rgb[y, x] is the text dump's pixel" test "$(cat result.txt)" = same || cat result.txt >&2
  done
else
  cat loader.txt >Loader.cs
  cat >Check.cs <<'CS'
using System;
using System.IO;

public static class Check
{
    // Reads the binary dump named first and writes what the loader made of it, in the file's
    // layout, to the file named second.
    public static void Main(string[] args)
    {
        float[,,] rgb = QuorvelBytes.LoadBytes(File.ReadAllBytes(args[0]));
        using (var writer = new BinaryWriter(File.Create(args[1])))
        {
            int height = rgb.GetLength(0), width = rgb.GetLength(1);
            writer.Write(width);
            writer.Write(height);
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    for (int c = 0; c < rgb.GetLength(2); c++)
                        writer.Write(rgb[y, x, c]);
        }
    }
}
CS
  timeout 120 mcs -langversion:7 -warnaserror -out:check.exe Loader.cs Check.cs >mcs.txt 2>&1
  check "csharp: the loader compiles as C# 7 with mcs" test $? = 0 -a -s check.exe || cat mcs.txt >&2
  for size in "${frames[@]}"; do
    rm -f again.bytes
    timeout 60 mono check.exe "f${size}_bin.bytes" again.bytes
    check "csharp: f$size: every sample in its place" cmp "f${size}_bin.bytes" again.bytes
  done
fi
finish "loaders $language"
