#!/usr/bin/env bash
# Records what the command line does with the suite's fixtures, so that a change meant to keep
# every output and message can be compared with the build before it:
#   bash scripts/characterise.sh BUILD_DIR OUT_FILE
#   diff before.txt after.txt    # empty when nothing changed
# For every fixture (the bundled sample's generator at two sizes, the damaged files, the layered
# ones with their parts, layers and views, the fuzz findings kept in tests/data), with -j 1 and
# -j 2, with and without --float: the exit status, standard error of a -v run with the times
# masked, and the sha256 of every output (and a check image's pixels); and each fixture's `--list --json`.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: characterise.sh BUILD_DIR OUT_FILE" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
convert=$build/cli/quorvel-convert
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT

mkdir -p "$work/fixtures"
"$build/examples/make_sample" "$work/fixtures/sample.exr" >/dev/null
"$build/examples/make_sample" "$work/fixtures/sample-large.exr" 1500 1100 >/dev/null
"$build/tests/make_damaged" "$work/fixtures" >/dev/null
"$build/tests/make_layered" "$work/fixtures" >/dev/null
cp "$root"/tests/data/fuzz/*.exr "$work/fixtures/"

# Times (0.123 s) and the temporary names' random parts vary from run to run.
mask() { sed -E -e 's/[0-9]+\.[0-9]{3} s/T s/g' -e "s#$work/run#RUN#g"; }

# A check image's compressed bytes depend on which thread deflated which of its pieces, and its
# record of the source names the fixture's times (the pixels depend on neither), so its header and
# inflated pixels are recorded beside its bytes: compare with
#   diff <(grep -v ^png-bytes before.txt) <(grep -v ^png-bytes after.txt)
png_pixels() {
  python3 -c '
import hashlib, struct, sys, zlib
data = open(sys.argv[1], "rb").read()
at, idat, head = 8, b"", b""
while at < len(data):
    size, kind = struct.unpack(">I4s", data[at:at + 8])
    if kind == b"IHDR": head = data[at + 8:at + 8 + size]
    if kind == b"IDAT": idat += data[at + 8:at + 8 + size]
    at += 12 + size
print(hashlib.sha256(head + zlib.decompress(idat)).hexdigest())' "$1"
}

# run NAME FIXTURE ARGS...: converts a fresh copy of FIXTURE with ARGS and records the outcome.
run() {
  local name=$1 fixture=$2
  shift 2
  rm -rf "$work/run"
  mkdir -p "$work/run"
  cp "$work/fixtures/$fixture" "$work/run/$fixture"
  (cd "$work/run" && "$convert" "$@" "$fixture" >stdout.txt 2>stderr.txt)
  local status=$?
  echo "== $name: $fixture $*"
  echo "status $status"
  mask <"$work/run/stderr.txt" | sed 's/^/stderr: /'
  sed 's/^/stdout: /' "$work/run/stdout.txt"
  (cd "$work/run" && for f in $(ls | grep -v -e '^stdout.txt$' -e '^stderr.txt$' -e "^$fixture\$" | sort); do
    case $f in
      *.png) echo "png-bytes $(sha256sum "$f")"
             echo "png-pixels $(png_pixels "$f")  $f" ;;
      *) echo "output $(sha256sum "$f")" ;;
    esac
  done)
}

{
  for fixture in $(cd "$work/fixtures" && ls | sort); do
    for jobs in 1 2; do
      for float in "" --float; do
        run "j$jobs$float" "$fixture" -v -j "$jobs" $float
      done
    done
    run list "$fixture" --list --json
  done
  for selection in "--part 1" "--part 2" "--part beauty" "--part nonesuch"; do
    for jobs in 1 2; do
      run "j$jobs" parts.exr -v -j "$jobs" $selection
      run "j$jobs" parts.exr -v -j "$jobs" --float $selection
    done
  done
  for selection in "--layer diffuse" "--layer specular" "--layer nonesuch"; do
    run j2 layers.exr -v -j 2 $selection
    run j2 layers.exr -v -j 2 --float $selection
  done
  for selection in "--view right" "--view left" "--view nonesuch"; do
    run j2 views.exr -v -j 2 $selection
    run j2 views.exr -v -j 2 --float $selection
  done
} >"$out"
