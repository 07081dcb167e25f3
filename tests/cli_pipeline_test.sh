#!/usr/bin/env bash
# The command line in pipelines: outputs gathered in one folder (-o), inputs from a list
# (--files-from, -0) and resuming a stopped batch (--skip-existing).
set -u
convert=${QUORVEL_CONVERT:?}
make_sample=${QUORVEL_MAKE_SAMPLE:?}
. "$(dirname "$0")/cli_support.sh"
run() {  # run ARGS...: sets $status; standard error in err.txt
  "$convert" "$@" >out.txt 2>err.txt </dev/null
  status=$?
}
same_outputs() {  # same_outputs BASE1 BASE2: the three outputs are byte for byte the same
  cmp -s "$1_txt.txt" "$2_txt.txt" && cmp -s "$1_bin.bytes" "$2_bin.bytes" &&
    cmp -s "$1_checkimage.png" "$2_checkimage.png"
}
no_outputs() { ! ls "$1" | grep -q '_txt.txt$\|_bin.bytes$\|_checkimage.png$'; }

# Frames of different sizes, so that outputs from the wrong input show.
"$make_sample" frame.exr 8 6
"$make_sample" other.exr 9 5
"$convert" frame.exr && mkdir ref && mv frame_* ref/
"$convert" other.exr && mv other_* ref/
mkdir shots a b out
cp frame.exr shots/frame.0001.exr; cp frame.exr shots/shot.exr.bak; cp frame.exr shots/SHOT.EXR
cp frame.exr shots/ab; cp frame.exr a/x.exr; cp other.exr b/x.exr

# -o: the base rule on the file name alone, the outputs in the folder.
# input | -o folder | base of the outputs
while IFS='|' read -r input folder base; do
  rm -rf out/*
  run -v -o "$folder" "$input"
  check "-o $folder $input: converted" test "$status" = 0
  check "-o $folder $input: outputs at $base" same_outputs "$base" ref/frame
  check "-o $folder $input: -v names them so" grep -qxF "quorvel-convert: $input: ${base}_bin.bytes" err.txt
  check "-o $folder $input: nothing beside the input" no_outputs shots
done <<'CASES'
shots/frame.0001.exr|out|out/frame.0001
shots/frame.0001.exr|out/|out/frame.0001
shots/frame.0001.exr|./out//|./out//frame.0001
shots/shot.exr.bak|out|out/shot.exr
shots/SHOT.EXR|out|out/SHOT
shots/ab|out|out/
frame.exr|shots/../out|shots/../out/frame
CASES

# A folder that is not there, or is not a folder, is a usage error, and nothing is converted.
for folder in missing frame.exr ""; do
  run -o "$folder" a/x.exr
  check "-o '$folder': usage error" test "$status" = 2
  check "-o '$folder': says why" grep -qE "^quorvel-convert: --output-dir: '$folder'(: no such folder| is not a folder)$" err.txt
  check "-o '$folder': nothing written" no_outputs a
done

# Inputs from different folders that would meet in the output folder: as for any two inputs
# writing the same outputs, the later is not converted and the batch fails.
rm -rf out/*
run -o out a/x.exr b/x.exr
check "a/x.exr b/x.exr -o out: exit status 1" test "$status" = 1
check "a/x.exr b/x.exr -o out: the later is named with the reason" \
  test "$(cat err.txt)" = "quorvel-convert: b/x.exr: not converted: its outputs are those of a/x.exr"
check "a/x.exr b/x.exr -o out: the outputs are the earlier's" same_outputs out/x ref/frame
rm -rf out/*
run -v -o out a/x.exr ./a/../a/x.exr
check "the same file twice into -o: converted once" \
  test "$status" = 0 -a "$(grep -c ': Importing: ' err.txt)" = 1
cp other.exr x.exr
run -o . a/x.exr x.exr
check "-o . meets an input already there: reported" \
  test "$status" = 1 -a "$(cat err.txt)" = "quorvel-convert: x.exr: not converted: its outputs are those of a/x.exr"
rm -f x.exr x_*

# --files-from: one name per line, empty lines passed over, the names byte for byte apart from
# the LF; FILE arguments come first.
rm -rf out/*
printf '\nshots/frame.0001.exr\n\n\nb/x.exr' >list.txt  # the last line has no LF
run -v -j 1 -o out --files-from list.txt frame.exr
check "--files-from: converted" test "$status" = 0
check "--files-from: the arguments first, then the list" \
  test "$(grep ': Importing: ' err.txt | cut -d: -f2 | tr -d ' ' | tr '\n' ' ')" = "frame.exr shots/frame.0001.exr b/x.exr "
check "--files-from: every output" \
  same_outputs out/frame ref/frame && same_outputs out/frame.0001 ref/frame && same_outputs out/x ref/other
rm -rf out/*
printf 'shots/frame.0001.exr\nb/x.exr\n' | "$convert" -o out --files-from - 2>err.txt
check "--files-from -: reads standard input" \
  test $? = 0 -a ! -s err.txt && same_outputs out/frame.0001 ref/frame && same_outputs out/x ref/other
# A list written on Windows ends its lines in CR LF: one CR before the LF is no part of the
# name. Any other CR is, as it may be on Linux: a name ending in one is named in a -0 list.
cp frame.exr $'cr.exr\r'
converted_from() {  # converted_from STATUS: the list converted cr.exr<CR> into out/ alone
  test "$1" = 0 && same_outputs out/cr. ref/frame && [ "$(ls out | wc -l)" = 3 ]
}
rm -rf out/*
printf 'frame.exr\r\nb/x.exr\r\n' >crlf.txt
run -o out --files-from crlf.txt
crlf_list() { test "$status" = 0 -a ! -s err.txt && same_outputs out/frame ref/frame && same_outputs out/x ref/other; }
check "--files-from: a CR LF list is read as lines" crlf_list
rm -rf out/*
printf 'cr.exr\r\r\n' >crlf.txt
run -o out --files-from crlf.txt
check "--files-from: a CR before the line's CR LF is kept in the name" converted_from "$status"
rm -rf out/*
printf 'cr.exr\r' >crlf.txt
run -o out --files-from crlf.txt
check "--files-from: a CR that ends the last line, with no LF, is kept in the name" converted_from "$status"
rm -rf out/*
printf 'cr.exr\r\0' | "$convert" -o out -0 --files-from - 2>err.txt
check "-0 --files-from: a CR is kept in the name" converted_from $?
printf 'frame.exr\r\0' | "$convert" -o out -0 --files-from - 2>err.txt
status=$?
check "-0 --files-from: a name with a CR that is not there is reported, the CR escaped" \
  test "$status" = 1 -a "$(grep -c '^quorvel-convert: frame.exr\\r: .*No such file' err.txt)" = 1
# -0: NUL-separated names, which may hold an LF.
cp other.exr $'new\nline.exr'
rm -rf out/*
printf 'frame.exr\0\0new\nline.exr\0' | "$convert" -o out -0 --files-from - 2>err.txt
check "-0 --files-from -: names with an LF" \
  test $? = 0 && same_outputs out/frame ref/frame && same_outputs $'out/new\nline' ref/other
# An empty list is nothing to do; a list that cannot be read, or -0 without a list, is a usage
# error.
run --files-from /dev/null
check "an empty list converts nothing and succeeds" test "$status" = 0 -a ! -s err.txt
run --files-from missing.txt frame.exr
check "a missing list is a usage error" \
  test "$status" = 2 -a "$(cat err.txt)" = 'quorvel-convert: --files-from: cannot read "missing.txt": No such file or directory'
run --files-from shots frame.exr
check "a folder as the list is a usage error" test "$status" = 2
run -0 frame.exr
check "-0 without a list is a usage error" test "$status" = 2
check "-0 without a list: the message names --null" grep -q -- "--null" err.txt
check "a usage error converts nothing" no_outputs .

# --skip-existing: an input whose three outputs exist and are all newer is passed over and
# counted; any missing or older output, or an equal time, converts it again.
rm -rf out/*
for n in 1 2 3 4 5; do cp frame.exr shots/f$n.exr; done
then=$(( $(date +%s) - 300 ))
touch -d @$((then - 300)) shots/f?.exr
run -o out shots/f?.exr
check "--skip-existing: a first batch" test "$status" = 0
touch -d @$then out/*
rm out/f2_bin.bytes         # a batch stopped before its binary output
touch shots/f3.exr          # an input changed since
touch -d @$then shots/f4.exr  # the same time as its outputs: they are not newer
before=$(stat -c '%i %Y' out/f1_* out/f5_*)
run -v -o out --skip-existing shots/f?.exr
check "--skip-existing: succeeds" test "$status" = 0
check "--skip-existing: converts what is not up to date" \
  test "$(grep ': Importing: ' err.txt | cut -d: -f2 | tr -d ' ' | sort | tr '\n' ' ')" = "shots/f2.exr shots/f3.exr shots/f4.exr "
check "--skip-existing: -v names the skipped" \
  test "$(grep -c '^quorvel-convert: shots/f[15].exr: skipped: its outputs are newer than it$' err.txt)" = 2
check "--skip-existing: the tally" \
  test "$(tail -n 1 err.txt)" = "quorvel-convert: 5 files: 3 converted, 2 skipped as up to date, 0 failed"
check "--skip-existing: skipped outputs are untouched" test "$(stat -c '%i %Y' out/f1_* out/f5_*)" = "$before"
check "--skip-existing: the stopped file is whole again" same_outputs out/f2 ref/frame
run -o out --skip-existing shots/f?.exr
check "--skip-existing: without -v only the tally" \
  test "$status" = 0 -a "$(cat err.txt)" = "quorvel-convert: 5 files: 0 converted, 5 skipped as up to date, 0 failed"
run -q -o out --skip-existing shots/f?.exr
check "--skip-existing -q: silent" test "$status" = 0 -a ! -s err.txt
run -o out --skip-existing shots/f1.exr missing.exr
check "--skip-existing: a missing input still fails" \
  test "$status" = 1 -a "$(tail -n 1 err.txt)" = "quorvel-convert: 2 files: 0 converted, 1 skipped as up to date, 1 failed"
run -v -o out shots/f1.exr
check "without --skip-existing nothing is skipped" grep -q ': Importing: ' err.txt

# The base is cut in bytes: a name ending in two three-byte characters loses the last four
# bytes, leaving half a character.
cp frame.exr 'shot.日本'
run 'shot.日本'
check "a non-ASCII name converts" test "$status" = 0
check "a non-ASCII name is cut in bytes" same_outputs "$(printf 'shot.\xe6\x97')" ref/frame

# An input named through /dev or /proc would put its outputs among devices: it is converted only
# into an output folder. The outputs are named by the usual rule: /dev/stdin gives the base
# /dev/s, and /dev/fd/0 the base /dev/ (with -o: out/s and out/).
# input | the folder its outputs would go to | the base with -o out
while IFS='|' read -r input folder base; do
  "$convert" "$input" <frame.exr >out.txt 2>err.txt
  status=$?
  check "$input without -o: exit status 1" test "$status" = 1
  check "$input without -o: says why" test "$(cat err.txt)" = \
    "quorvel-convert: $input: not converted: its outputs would go into $folder, a folder of devices, not files: give an output folder with -o"
  for output in /dev/s_txt.txt /dev/s_bin.bytes /dev/_txt.txt /dev/_bin.bytes; do
    check "$input without -o: no $output" test ! -e "$output"
  done
  rm -f /dev/s_txt.txt /dev/s_bin.bytes /dev/s_checkimage.png /dev/_txt.txt /dev/_bin.bytes /dev/_checkimage.png
  rm -rf out/*
  "$convert" -o out "$input" <frame.exr 2>err.txt
  check "$input -o out: converted" test $? = 0 -a ! -s err.txt
  check "$input -o out: the outputs" same_outputs "out/$base" ref/frame
done <<'CASES'
/dev/stdin|/dev/|s
/dev/fd/0|/dev/|
/proc/self/fd/0|/proc/self/|
CASES

# Temporaries of our naming that no process is writing, beside the outputs, are what a run
# stopped by SIGKILL or a crash left: a run says so once per folder (not with -q), leaves them,
# and its exit status is its own. One being written (locked by its writer) and other names are
# not counted.
rm -rf out/* left
mkdir left
cp frame.exr left/l1.exr; cp frame.exr left/l2.exr
touch out/l1_txt.txt.quorvel-a1B2c3.tmp out/.quorvel-ZZZZZZ.tmp left/l2_bin.bytes.quorvel-000000.tmp
touch out/l1_txt.txt.quorvel-a1B2c.tmp out/l1.quorvel-a1B2c3.txt out/l1_txt.txt.quorvel-a1_2c3.tmp
mkdir out/d.quorvel-aaaaaa.tmp
touch out/l2_bin.bytes.quorvel-LiVe00.tmp
exec 5<out/l2_bin.bytes.quorvel-LiVe00.tmp
flock -x 5
# arguments | the lines
while IFS='|' read -r arguments lines; do
  read -r -a words <<<"$arguments"
  run "${words[@]}"
  check "$arguments: succeeds" test "$status" = 0
  check "$arguments: the temporaries left are named once per folder" test "$(cat err.txt)" = "$(printf "$lines")"
done <<'CASES'
-o out left/l1.exr left/../left/l2.exr|quorvel-convert: 2 temporaries of an interrupted run in out/: see the README to clear them
left/l1.exr left/../left/l2.exr|quorvel-convert: 1 temporary of an interrupted run in left/: see the README to clear them
-q -o out left/l1.exr|
CASES
exec 5<&-
check "the temporaries are left alone" \
  test "$(ls -a out left | grep -c quorvel)" = 8

finish "cli pipeline"
