#!/usr/bin/env bash
# The command-line converter on files with parts, layers and views (written by make_layered):
# --list, --part, --layer, --view and --float as a user runs them.
set -u
convert=${QUORVEL_CONVERT:?}
make_layered=${QUORVEL_MAKE_LAYERED:?}
make_sample=${QUORVEL_MAKE_SAMPLE:?}
. "$(dirname "$0")/cli_support.sh"
run() {  # run ARGS...: sets $status, $out, $err
  "$convert" "$@" >out.txt 2>err.txt </dev/null
  status=$?
  out=$(cat out.txt) err=$(cat err.txt)
}
line() { sed -n "$1p" "$2" | tr -d '\r'; }  # line N FILE: line N without its CR

"$make_layered" .
"$make_sample" shot.exr

run --list parts.exr views.exr
check "--list succeeds" test "$status" = 0 -a -z "$err"
check "--list converts nothing" test ! -e parts_txt.txt -a ! -e views_txt.txt
check "--list names each part" grep -qx '  part 2 "tiles": tiledimage, 9 x 9 from (-2, 3)' out.txt
check "--list shows a part's layers" grep -qx '    layers: diffuse' out.txt
check "--list shows the channels with their types" grep -qx '    channels: Z float' out.txt
check "--list shows the views" grep -qx '    views: left, right (default left)' out.txt
run --list --json parts.exr depth.exr
check "--list --json gives one object a line" test "$status" = 0 -a "$(wc -l <out.txt)" = 2
if command -v python3 >/dev/null; then
  check "--list --json is JSON" python3 -c 'import json,sys; [json.loads(l) for l in open("out.txt")]'
fi
run --json parts.exr
check "--json alone is a usage error" test "$status" = 2
run --list missing.exr parts.exr
check "--list of a missing file fails, the others still listed" \
  test "$status" = 1 -a "$(grep -c '^quorvel-convert: missing.exr: .*No such file' err.txt)" = 1 -a -n "$out"

# The default is unchanged: the same outputs as before any of these options.
run shot.exr
for f in shot_txt.txt shot_bin.bytes shot_checkimage.png; do cp "$f" "default-$f"; done
run --part 0 --float shot.exr
check "--part 0 --float of a half file converts silently" test "$status" = 0 -a -z "$err"
check "--part 0 --float of a half file is the default, byte for byte" cmp -s shot_txt.txt default-shot_txt.txt
check "... the binary too" cmp -s shot_bin.bytes default-shot_bin.bytes
check "... the check image too, but for its record of the selection" same_output shot_checkimage.png default-shot_checkimage.png

# Warnings: converted anyway, exit status 0.
run layers.exr depth.exr
check "layers without R, G, B still convert" test "$status" = 0 -a -s layers_txt.txt -a -s depth_bin.bytes
check "the warning names the layers" grep -qxF \
  "quorvel-convert: layers.exr: warning: no R, G or B channel in the default layer; layers: diffuse, specular (choose one with --layer, or three channels with --channels)" err.txt
check "the warning names the channels when there are no layers" grep -qxF \
  "quorvel-convert: depth.exr: warning: no R, G or B channel in the default layer; channels: Z (choose three with --channels)" err.txt
run float.exr
check "narrowing floats is said once, with --float as the remedy" test "$status" = 0 -a "$(grep -c . err.txt)" = 1
check "... naming the channels and the infinite samples" grep -qxF \
  "quorvel-convert: float.exr: warning: R, G, B hold 32-bit values, narrowed to half; 8 samples are infinite in half (--float keeps them as stored)" err.txt
run --float float.exr
check "--float narrows nothing, says nothing" test "$status" = 0 -a -z "$err"
run -q layers.exr
check "-q keeps the warning" test "$status" = 0 -a -n "$err"

# Selections: option | file | the first pixel's line
while IFS='|' read -r options file first; do
  rm -f "${file%????}"_*
  read -r -a opts <<<"$options"
  run "${opts[@]}" "$file"
  check "$options $file: converts" test "$status" = 0 -a -s "${file%????}_checkimage.png"
  check "$options $file: reads $first" test "$(line 2 "${file%????}_txt.txt")" = "$first"
done <<'CASES'
--layer diffuse|layers.exr|0.500000;1.000000;1.500000
--layer specular|layers.exr|0.125000;0.250000;0.375000
--part 1 --float|parts.exr|0.000000;0.000000;0.000000
--part tiles --layer diffuse|parts.exr|28.250000;28.500000;28.750000
--part 2 --layer diffuse --float|parts.exr|28.250000;28.500000;28.750000
--view right|views.exr|4.000000;8.000000;12.000000
--view left|views.exr|0.500000;1.000000;1.500000
--float|float.exr|1000000.000000;0.000000;196560.000000
|float.exr|inf;0.000000;inf
--layer P|passes.exr|1000.000000;-2001.000000;inf
--layer P --float|passes.exr|1000.250000;-2000.750000;123456.500000
--layer N|passes.exr|0.125000;0.250000;0.375000
--layer N|normals.exr|0.125000;0.250000;0.375000
--channels Z,Z,Z|passes.exr|3.140625;3.140625;3.140625
--channels Z,R,N.X --float|passes.exr|3.141593;0.500000;0.125000
--part depth_left --channels Z,Z,Z --float|stereo.exr|3.141593;3.141593;3.141593
--view left|stereo.exr|0.500000;1.000000;1.500000
--view right|stereo.exr|4.000000;8.000000;12.000000
--view left --channels Z,Z,Z --float|stereo.exr|3.141593;3.141593;3.141593
CASES
run --float float.exr
# The first pixel: 1e6, 2e-8 and 196560 as IEEE binary32.
check "--float keeps the floats' bits" test "$(od -An -tx4 -j8 -N12 float_bin.bytes | tr -d ' ')" = 4974240032abcc77483ff400

# Names a file lacks: that file is not converted, the others are, exit status 1.
rm -f layers_* parts_* views_* passes_* stereo_*
while IFS='|' read -r options file message; do
  read -r -a opts <<<"$options"
  run "${opts[@]}" "$file" shot.exr
  check "$options $file: fails the batch" test "$status" = 1
  check "$options $file: says what the file has" grep -qxF "quorvel-convert: $file: \"$file\" $message" err.txt
  check "$options $file: writes nothing for it" test -z "$(ls "${file%????}"_* 2>/dev/null)"
  check "$options $file: the other file converts" test -s shot_txt.txt
done <<'CASES'
--layer glossy|layers.exr|has no layer "glossy"; layers: diffuse, specular
--part 3|parts.exr|has no part 3; parts: 0 "beauty", 1 "depth", 2 "tiles"
--part glossy|parts.exr|has no part "glossy"; parts: 0 "beauty", 1 "depth", 2 "tiles"
--view centre|views.exr|has no view "centre"; views: left, right
--view left|parts.exr|has no view "left" in part 0; it has no views
--channels Z,Q,R|passes.exr|has no channel "Q"; channels: B, G, N.X, N.Y, N.Z, P.X, P.Y, P.Z, R, Z
--part 1 --view right|stereo.exr|has no view "right" in part 1; views: left
CASES

# --channels takes three names.
for names in Z Z,Z Z,,R Z,Z,Z,Z ''; do
  rm -f passes_*
  run --channels "$names" passes.exr
  check "--channels '$names' is a usage error" test "$status" = 2 -a ! -e passes_txt.txt
done

finish "cli_layers"
