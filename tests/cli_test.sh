#!/usr/bin/env bash
# The command-line converter as a user runs it: exit codes, messages, outputs.
# Arguments, if any, are the command that runs the programs (Wine, for the Windows build).
set -u
convert=${QUORVEL_CONVERT:?}
make_sample=${QUORVEL_MAKE_SAMPLE:?}
runner=("$@")
. "$(dirname "$0")/cli_support.sh"
run() {  # run ARGS...: sets $status, $out, $err
  "${runner[@]}" "$convert" "$@" >out.txt 2>err.txt </dev/null
  status=$?
  out=$(cat out.txt) err=$(cat err.txt)
}

"${runner[@]}" "$make_sample" shot.exr
cp shot.exr other.exr

run --version
check "--version prints the version" test "$status" = 0 -a "$out" = "quorvel-convert 1.0.0.0"
run --help
check "--help goes to standard output" test "$status" = 0 -a -n "$out" -a -z "$err"
check "--help names the options" grep -q -- "--jobs" out.txt
run
check "no file is a usage error" test "$status" = 2 -a -z "$out"
check "usage errors say how to get help" grep -q "quorvel-convert --help" err.txt
run --no-such-option shot.exr
check "an unknown option is a usage error" test "$status" = 2
run -j 0 shot.exr
check "-j 0 is a usage error" test "$status" = 2

run shot.exr
check "a good file converts silently" test "$status" = 0 -a -z "$out" -a -z "$err"
check "all three outputs exist" test -s shot_txt.txt -a -s shot_bin.bytes -a -s shot_checkimage.png
check "the text starts with the size line" test "$(head -c 7 shot_txt.txt | od -An -c | tr -s ' ')" = " 6 4 ; 4 8 \r \n"

run -v other.exr
check "-v shows the debug lines" test "$status" = 0 -a "$(printf '%s\n' "$err" | head -n 1)" = "Importing: 64;48"
check "-v shows the output paths" grep -qx "other_checkimage.png" err.txt

rm -f shot_* other_*
run -j 2 shot.exr missing.exr other.exr
check "a batch with a missing file fails" test "$status" = 1
check "the error names the file" grep -q "^quorvel-convert: missing.exr: .*No such file" err.txt
check "the other files still convert" test -s shot_txt.txt -a -s other_checkimage.png
check "nothing is written for the missing file" test ! -e missing_txt.txt

mkdir blocked_txt.txt
cp shot.exr blocked.exr
run -q blocked.exr
check "a failed output fails the run" test "$status" = 1
check "the failed output is named with its reason" \
  grep -qxF "quorvel-convert: blocked.exr: cannot write \"blocked_txt.txt\": Is a directory" err.txt
check "the other outputs are still written" test -s blocked_bin.bytes -a -s blocked_checkimage.png

# Under a runner such as Wine the terminal would see the runner's rendering of its own console,
# redrawn cell by cell, rather than the program's bytes.
if [ ${#runner[@]} -eq 0 ] && command -v script >/dev/null; then
  # On a terminal, a batch shows its progress; -q and a single file do not.
  script -qec "'$convert' shot.exr other.exr" /dev/null >tty.txt 2>&1
  check "a batch on a terminal shows progress" grep -q '2/2' tty.txt
  script -qec "'$convert' -q shot.exr other.exr" /dev/null >tty.txt 2>&1
  check "-q hides the progress" test ! -s tty.txt
  script -qec "'$convert' shot.exr" /dev/null >tty.txt 2>&1
  check "one file shows no progress" test ! -s tty.txt
fi
run shot.exr other.exr
check "progress is not drawn into a pipe" test "$status" = 0 -a -z "$err"

finish "cli"
