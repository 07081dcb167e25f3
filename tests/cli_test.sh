#!/usr/bin/env bash
# The command-line converter as a user runs it: exit codes, messages, outputs.
# Arguments, if any, are the command that runs the programs (Wine, for the Windows build).
set -u
convert=${QUORVEL_CONVERT:?}
make_sample=${QUORVEL_MAKE_SAMPLE:?}
runner=("$@")
. "$(dirname "$0")/cli_support.sh"
show_said() { sed 's/^/  it said: /' "$1" >&2; }  # show_said FILE: a run's standard error, for a failed check
run() {  # run ARGS...: sets $status, $out, $err
  "${runner[@]}" "$convert" "$@" >out.txt 2>err.txt </dev/null
  status=$?
  out=$(cat out.txt) err=$(cat err.txt)
}

"${runner[@]}" "$make_sample" shot.exr
cp shot.exr other.exr

run --version
check "--version prints the version, then OpenEXR's" test "$status" = 0 -a \
  "$out" = "$(printf 'quorvel-convert %s\nOpenEXR %s' "${QUORVEL_VERSION:?}" "${QUORVEL_OPENEXR_VERSION:?}")"
run --help
check "--help goes to standard output" test "$status" = 0 -a -n "$out" -a -z "$err"
check "--help names the options" grep -q -- "--jobs" out.txt
check "--help says what -j takes" grep -qE -- "^  -j,--jobs N  " out.txt
run
check "no file is a usage error" test "$status" = 2 -a -z "$out"
check "usage errors say how to get help" grep -q "quorvel-convert --help" err.txt
run --no-such-option shot.exr
check "an unknown option is a usage error" test "$status" = 2
for jobs in 1025 -1 abc 1.5 ""; do
  run -j "$jobs" shot.exr
  check "-j '$jobs' is a usage error" test "$status" = 2
  check "-j '$jobs' says what -j takes" grep -qF "'$jobs' is not a number of threads: give 1 to 1024, or 0 for one per core" err.txt
done
check "a bad -j writes nothing" test ! -e shot_txt.txt

run shot.exr
check "a good file converts silently" test "$status" = 0 -a -z "$out" -a -z "$err"
check "all three outputs exist" test -s shot_txt.txt -a -s shot_bin.bytes -a -s shot_checkimage.png
check "the text starts with the size line" test "$(head -c 7 shot_txt.txt | od -An -c | tr -s ' ')" = " 6 4 ; 4 8 \r \n"

run -v other.exr
failed_before=$failed
check "-v shows the thread plan first" grep -qE "^Threads: [0-9]+ of [0-9]+ cores: " <(head -n 1 err.txt)
check "-v shows the debug lines, each naming its file" \
  test "$status" = 0 -a "$(printf '%s\n' "$err" | sed -n 2p)" = "quorvel-convert: other.exr: Importing: 64;48"
check "-v shows the output paths" grep -qx "quorvel-convert: other.exr: other_checkimage.png" err.txt
check "-v shows the stages' times" grep -qE "^quorvel-convert: other.exr: open [0-9.]+ s, decode [0-9.]+ s, .*, total [0-9.]+ s$" err.txt
check "-v ends with the tally" test "$(tail -n 1 err.txt)" = "quorvel-convert: 1 file: 1 converted, 0 skipped as up to date, 0 failed"
if [ "$failed" != "$failed_before" ]; then
  echo "  -v ended with status $status" >&2
  show_said err.txt
fi

# Threads: never more than the cores, whatever -j asks for; 0 means one per core; one keeps
# everything on one thread.
cores=$(grep -oE "of [0-9]+ cores" err.txt | grep -oE "[0-9]+")
check "the plan names the cores" test -n "$cores"
cores=${cores:-1}
if [ ${#runner[@]} -eq 0 ]; then
  check "the plan counts the machine's cores" test "$cores" = "$(nproc)"
fi
plan() { grep -E "^Threads: " err.txt; }
run -v -j 0 shot.exr
check "-j 0 converts" test "$status" = 0 -a -s shot_bin.bytes
check "-j 0 uses every core" test "$(plan)" = "$(run -v -j "$cores" shot.exr; plan)"
check "-j 0 is the default" test "$(plan)" = "$(run -v shot.exr; plan)"
run -v -j 1000 shot.exr
check "-j 1000 converts" test "$status" = 0
check "-j 1000 plans no more threads than cores" \
  grep -qE "^Threads: $cores of $cores cores: 1 file at once, each on (up to )?$cores threads?, ($cores|0) in OpenEXR's pool$" err.txt
run -v -j 1000 shot.exr other.exr shot.exr.bak
[ "$cores" -ge 3 ] && at_once=3 || at_once=$cores
check "-j 1000 on three files runs at most one per core" grep -qE "^Threads: $cores of $cores cores: $at_once files? at once" err.txt
run -v -j 1 shot.exr other.exr
check "-j 1 plans one thread" \
  grep -qx "Threads: 1 of $cores cores: 1 file at once, each on 1 thread, 0 in OpenEXR's pool" err.txt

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

# Inputs that would write the same outputs. The same file named twice, however spelled, is
# converted once; a different file whose outputs are those of an earlier input is not converted
# at all, so that no output ever mixes the bytes of two conversions.
rm -f shot_* other_*
run shot.exr
mv shot_txt.txt good_txt.txt; mv shot_bin.bytes good_bin.bytes; mv shot_checkimage.png good_checkimage.png
cp shot.exr shot.exr.bak
cp shot.exr shot.exr.old
"${runner[@]}" "$make_sample" shot.xyz  # the same pixels as shot.exr, but a file of its own
mkdir sub
ln -s . here
converted() { grep -c "^quorvel-convert: [^:]*: Importing: " err.txt; }
outputs_good() {
  cmp -s "$1_txt.txt" good_txt.txt && cmp -s "$1_bin.bytes" good_bin.bytes && same_output "$1_checkimage.png" good_checkimage.png
}
# inputs | the message, if any
while IFS='|' read -r inputs message; do
  rm -f shot_* shot.exr_*
  read -r -a names <<<"$inputs"
  run -v -j 2 "${names[@]}"
  if [ -z "$message" ]; then
    check "$inputs: converted once" test "$status" = 0 -a "$(converted)" = 1
    check "$inputs: no message, one file in the tally" \
      test "$(grep -v "^quorvel-convert: ${names[0]}: \|^Threads: " err.txt)" = "quorvel-convert: 1 file: 1 converted, 0 skipped as up to date, 0 failed"
  else
    check "$inputs: one converted, exit status 1" test "$status" = 1 -a "$(converted)" = 1
    check "$inputs: the other is named with the reason" test "$(grep "^quorvel-convert: .*: not converted" err.txt)" = "quorvel-convert: $message"
    check "$inputs: the tally counts it as failed" grep -qx "quorvel-convert: 2 files: 1 converted, 0 skipped as up to date, 1 failed" err.txt
  fi
  base=${names[0]}
  check "$inputs: the outputs are whole" outputs_good "${base%????}"
done <<'CASES'
shot.exr shot.exr|
shot.exr ./shot.exr|
shot.exr sub/../shot.exr|
shot.exr here/shot.exr|
shot.exr shot.xyz|shot.xyz: not converted: its outputs are those of shot.exr
./shot.xyz shot.exr|shot.exr: not converted: its outputs are those of ./shot.xyz
shot.exr.bak shot.exr.old|shot.exr.old: not converted: its outputs are those of shot.exr.bak
shot.exr.bak sub/../here/shot.exr.old|sub/../here/shot.exr.old: not converted: its outputs are those of shot.exr.bak
CASES
# An input that does not exist writes nothing: it takes no outputs from another, and named twice
# it is reported once.
"${runner[@]}" "$make_sample" gone.xyz
run -j 2 gone.exr gone.xyz
check "a missing input is reported" test "$status" = 1 -a "$(grep -c "^quorvel-convert: gone.exr: .*No such file" err.txt)" = 1
check "a missing input keeps no outputs from another" test "$(wc -l <err.txt)" = 1 -a -s gone_bin.bytes
run -j 2 gone.exr ./gone.exr
check "a missing input named twice is reported once" test "$status" = 1 -a "$(grep -c "No such file" err.txt)" = 1

# No output ever replaces an input. An input whose outputs would be another input of the batch,
# or itself under a second name, is not converted; the other input is, in any order and at any
# -j. Every EXR here is a copy of shot.exr (a_txt.txt and the like are EXRs named so), link.exr
# is a link to a_txt.txt, here a link to ".", and b_txt.txt a second name (hard link) of b.exr.
# -j | arguments | the line of the input not converted | the input converted
said_only() {  # said_only TEXT: the run's standard error was TEXT alone; if not, shows what it was
  [ "$(cat ../err.txt)" = "$1" ] && return
  show_said ../err.txt
  return 1
}
converted_well() {
  cmp -s "$1_txt.txt" ../good_txt.txt && cmp -s "$1_bin.bytes" ../good_bin.bytes && same_output "$1_checkimage.png" ../good_checkimage.png
}
while IFS='|' read -r jobs inputs message converted; do
  rm -rf io && mkdir io io/out && cd io || break
  for name in a.exr a_txt.txt a_bin.bytes a_checkimage.png out/a_txt.txt b.exr; do cp ../shot.exr "$name"; done
  ln -s a_txt.txt link.exr; ln -s . here; ln b.exr b_txt.txt
  read -r -a names <<<"$inputs"
  "${runner[@]}" "$convert" -j "$jobs" "${names[@]}" >../out.txt 2>../err.txt </dev/null
  status=$?
  check "-j $jobs $inputs: exit status 1" test "$status" = 1
  check "-j $jobs $inputs: the input not converted is named with the reason" \
    said_only "quorvel-convert: $message"
  unchanged=yes
  for name in a.exr a_txt.txt a_bin.bytes a_checkimage.png out/a_txt.txt b.exr; do
    cmp -s "$name" ../shot.exr || unchanged="no: $name"
  done
  check "-j $jobs $inputs: every input is unchanged" test "$unchanged" = yes
  if [ -n "$converted" ]; then
    check "-j $jobs $inputs: the other input is converted" converted_well "${converted%????}"
  fi
  cd .. || break
done <<'CASES'
1|a.exr a_txt.txt|a.exr: not converted: its output a_txt.txt is an input|a_txt.txt
2|a.exr a_txt.txt|a.exr: not converted: its output a_txt.txt is an input|a_txt.txt
2|a_txt.txt a.exr|a.exr: not converted: its output a_txt.txt is an input|a_txt.txt
2|a_bin.bytes a.exr|a.exr: not converted: its output a_bin.bytes is an input|a_bin.bytes
2|a.exr ./a_checkimage.png|a.exr: not converted: its output a_checkimage.png is the input ./a_checkimage.png|./a_checkimage.png
1|-o out a.exr out/a_txt.txt|a.exr: not converted: its output out/a_txt.txt is an input|out/a_txt.txt
2|-o out out/a_txt.txt a.exr|a.exr: not converted: its output out/a_txt.txt is an input|out/a_txt.txt
2|a.exr here/a_txt.txt|a.exr: not converted: its output a_txt.txt is the input here/a_txt.txt|here/a_txt.txt
2|link.exr a.exr|a.exr: not converted: its output a_txt.txt is the input link.exr|link.exr
1|b.exr|b.exr: not converted: its output b_txt.txt is the input itself|
CASES

# What is printed on standard output must arrive: --help, --version and --list to a full disk,
# or to a standard output that was closed, fail with one line saying why. (Under a runner the
# descriptors the program sees are the runner's.)
if [ ${#runner[@]} -eq 0 ]; then
  # arguments | standard output | the reason
  while IFS='|' read -r arguments target reason; do
    read -r -a words <<<"$arguments"
    if [ "$target" = closed ]; then
      "$convert" "${words[@]}" >&- 2>err.txt </dev/null
    else
      "$convert" "${words[@]}" >"$target" 2>err.txt </dev/null
    fi
    status=$?
    check "$arguments to $target: exit status 1" test "$status" = 1
    check "$arguments to $target: says why" test "$(cat err.txt)" = "quorvel-convert: write error: $reason"
  done <<'CASES'
--help|/dev/full|No space left on device
--version|/dev/full|No space left on device
--list shot.exr|/dev/full|No space left on device
--help|closed|Bad file descriptor
--version|closed|Bad file descriptor
--list --json shot.exr|closed|Bad file descriptor
CASES
fi

finish "cli"
