#!/usr/bin/env bash
# Installs the dependencies, builds Quorvel and converts the bundled sample frame.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" core gui
bash "$root/scripts/build.sh"
out=$root/build/sample
mkdir -p "$out"
cp "$root/examples/sample.exr" "$out/sample.exr"
"$root/build/cli/quorvel-convert" -v "$out/sample.exr"
echo "Converted $out/sample.exr into:"
for output in "$out/sample_txt.txt" "$out/sample_bin.bytes" "$out/sample_checkimage.png"; do
  printf '  %s (%s bytes)\n' "$output" "$(stat -c %s "$output")"
done
