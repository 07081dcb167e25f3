#!/usr/bin/env bash
# Outputs that know their source (--skip-existing), the report of a batch (--report) and the
# listing as JSON (--list --json), on files written by make_layered. Every JSON line is read by
# Python's own json module.
set -u
convert=${QUORVEL_CONVERT:?}
make_layered=${QUORVEL_MAKE_LAYERED:?}
. "$(dirname "$0")/cli_support.sh"
run() {  # run ARGS...: sets $status
  "$convert" "$@" >out.txt 2>err.txt </dev/null
  status=$?
}
first() { sed -n 2p "$1" | tr -d '\r'; }  # first FILE: the first pixel's line of a text output
json() {  # json SCRIPT FILE: runs SCRIPT with `lines`, FILE's lines read strictly
  python3 -c 'import json, sys
raw = open(sys.argv[1], "rb").read()
lines = [json.loads(line) for line in raw.decode("utf-8").splitlines()]
'"$1" "$2"
}
"$make_layered" .

# --skip-existing: outputs of another selection, another input or an older copy are replaced.
#   the first run | the second run, with --skip-existing | its text output | the first pixel then
while IFS='|' read -r before after text expected; do
  rm -rf out shotA shotB && mkdir out shotA shotB
  cp views.exr shotA/frame.exr && cp float.exr shotB/frame.exr
  read -r -a one <<<"$before"
  read -r -a two <<<"$after"
  run "${one[@]}"
  check "$before: converts" test "$status" = 0
  run --skip-existing "${two[@]}"
  check "then $after: converts" test "$status" = 0
  check "then $after: $text holds $expected" test "$(first "$text")" = "$expected"
done <<'CASES'
--view left views.exr|--view right views.exr|views_txt.txt|4.000000;8.000000;12.000000
--view right views.exr|views.exr|views_txt.txt|0.500000;1.000000;1.500000
-o out shotA/frame.exr|-o out shotB/frame.exr|out/frame_txt.txt|inf;0.000000;inf
float.exr|--float float.exr|float_txt.txt|1000000.000000;0.000000;196560.000000
--channels B,G,R views.exr|views.exr|views_txt.txt|0.500000;1.000000;1.500000
CASES
converted() { grep -c ': Importing: ' err.txt; }  # conversions a run with -v made
run views.exr
run -v --skip-existing views.exr
check "the same input and selection again is skipped" test "$status" = 0 -a "$(converted)" = 0
# A copy that kept the modification time (cp -p) and the size: its change time is new.
cp views.exr copy.exr && touch -r views.exr copy.exr && sleep 0.01 && cp -p copy.exr views.exr
run -v --skip-existing views.exr
check "a replacement with the old time and size is converted again" test "$status" = 0 -a "$(converted)" = 1
run -v --skip-existing views.exr
check "... and then skipped" test "$(converted)" = 0
# A check image without a record (or with one damaged) means: convert again.
printf 'not a PNG' >views_checkimage.png
run -v --skip-existing views.exr
check "an unreadable record is converted again" test "$status" = 0 -a "$(converted)" = 1
check "the record is a tEXt chunk naming the input and the selection" python3 -c '
import os, struct, sys, zlib
data = open("views_checkimage.png", "rb").read()
at, chunks = 8, {}
while at < len(data):
    size, kind = struct.unpack(">I4s", data[at:at + 8])
    chunks.setdefault(kind, []).append(data[at + 8:at + 8 + size])
    at += 12 + size
key, text = chunks[b"tEXt"][0].split(b"\0", 1)
record = dict(line.split(" ", 1) for line in text.decode("ascii").splitlines()[1:])
st = os.stat("views.exr")
assert key == b"Quorvel source", key
assert record["path"] == os.path.abspath("views.exr") and record["size"] == str(st.st_size), record
assert record["modified"] == "%d.%09d" % (st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9), record
assert record["view"] == "" and record["float"] == "0", record
# The pixels: 4 x 2 RGB rows, each with its filter byte.
pixels = zlib.decompress(b"".join(chunks[b"IDAT"]))
assert len(pixels) == 2 * (1 + 4 * 3), len(pixels)
'

# --report: one strict JSON line per input, in input order.
cp views.exr $'raw\xff\x1b.exr'
rm -f views_* && run views.exr
run --report report.jsonl --skip-existing --float views.exr missing.exr $'raw\xff\x1b.exr' ./views.exr depth.exr
check "--report: the batch's status" test "$status" = 1
check "--report is JSON Lines, one an input, in order" json '
want = [("views.exr", "converted"), ("missing.exr", "failed"), ("raw\udcff\x1b.exr", "converted"),
        ("./views.exr", "not converted"), ("depth.exr", "converted")]
assert [(l["input"], l["status"]) for l in lines] == want, lines
for l in lines:
    assert set(l) >= {"input", "status", "outputs", "warnings", "error", "selection", "width", "height", "pixels", "seconds"}, l
    assert l["selection"] == {"part": None, "layer": None, "view": None, "float": True}, l
    assert (l["error"] is None) == (l["status"] != "failed"), l
assert lines[0]["outputs"] == ["views_txt.txt", "views_bin.bytes", "views_checkimage.png"], lines[0]
assert lines[0]["width"] == 4 and lines[0]["height"] == 2 and lines[0]["pixels"] == 8, lines[0]
assert lines[1]["outputs"] == [] and "No such file" in lines[1]["error"], lines[1]
assert lines[2]["input"].encode("utf-8", "surrogateescape") == b"raw\xff\x1b.exr", lines[2]
assert lines[3]["warnings"] and lines[3]["outputs"] == [], lines[3]
assert any("no R, G or B" in w for w in lines[4]["warnings"]), lines[4]
' report.jsonl
run --report report.jsonl --skip-existing --float views.exr
check "--report: a skipped input" json '
assert lines[0]["status"] == "skipped" and lines[0]["error"] is None and len(lines[0]["outputs"]) == 3, lines
' report.jsonl
run --report no/such/folder/report.jsonl views.exr
check "--report to a folder that does not exist fails" test "$status" = 1 -a -s err.txt

# --list --json: strict JSON for any name, and the header's facts as the fixture wrote them.
run --list --json parts.exr $'raw\xff\x1b.exr'
check "--list --json succeeds" test "$status" = 0
check "--list --json is strict JSON, its names' bytes kept" json '
parts, raw = lines[0]["parts"], lines[1]
assert raw["file"].encode("utf-8", "surrogateescape") == b"raw\xff\x1b.exr", raw["file"]
assert [(p["name"], p["width"], p["height"], p["compression"], p["deep"]) for p in parts] == [
    ("beauty", 4, 2, "zip", False), ("depth", 4, 2, "zip", False), ("tiles", 9, 9, "zip", False)], parts
assert parts[0]["tiles"] is None and parts[0]["defaultView"] is None, parts[0]
assert parts[2]["tiles"] == {"width": 8, "height": 8, "levelMode": "one", "roundingMode": "down",
                             "xLevels": 1, "yLevels": 1}, parts[2]
assert raw["parts"][0]["views"] == ["left", "right"] and raw["parts"][0]["defaultView"] == "left", raw
' out.txt
# A selection would not change the listing: refused, not ignored.
for option in "--part 1" "--layer diffuse" "--view right" "--channels R,G,B" "--float" "--report r.jsonl"; do
  read -r -a opts <<<"$option"
  run --list "${opts[@]}" parts.exr
  check "--list $option is refused" test "$status" = 2 -a ! -s out.txt -a -s err.txt
done
finish "cli_outputs"
