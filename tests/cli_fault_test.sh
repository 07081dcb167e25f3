#!/usr/bin/env bash
# The command-line converter on damaged inputs and on outputs that cannot be written: exit
# status 1, one line per failure naming the file and the reason, and no output left that is
# not whole.
set -u
convert=${QUORVEL_CONVERT:?}
make_sample=${QUORVEL_MAKE_SAMPLE:?}
make_damaged=${QUORVEL_MAKE_DAMAGED:?}
. "$(dirname "$0")/cli_support.sh"
run() {  # run ARGS...: sets $status; standard error in err.txt
  "$@" >out.txt 2>err.txt </dev/null
  status=$?
}
lines() { wc -l <"$1" | tr -d ' '; }

# Damaged inputs, one at a time and then all in one batch.
mkdir damaged
"$make_damaged" damaged || exit 1
count=0
for input in damaged/*.exr; do
  count=$((count + 1))
  run "$convert" -q "$input"
  check "$input: exit status 1" test "$status" = 1
  check "$input: one line naming the file twice" \
    test "$(lines err.txt)" = 1 -a "$(grep -cF "quorvel-convert: $input: " err.txt)" = 1 -a "$(grep -cF "\"$input\"" err.txt)" = 1
  check "$input: no crash report" test "$(grep -ciE "sanitizer|runtime error|segmentation" err.txt)" = 0
done
check "every kind of damage was tried" test "$count" -ge 10
run "$convert" -q -j 2 damaged/*.exr
check "a batch of damaged files fails" test "$status" = 1
check "a batch reports each damaged file once" test "$(lines err.txt)" = "$count"
check "nothing is written for a damaged file" test "$(ls damaged | grep -vc '\.exr$')" = 0

# A full disk: room for the text and the check image, or for the binary output and the check
# image, but not for all three. The outputs are completed side by side, so which of them the disk
# refuses depends on which gets there first: one of them or more. Whatever it refuses is named
# with its reason and keeps its earlier file, and whatever it takes is whole. The disk is a small
# tmpfs, mounted in a mount namespace of its own.
"$make_sample" shot.exr
run "$convert" shot.exr
mv shot_txt.txt good_txt.txt; mv shot_bin.bytes good_bin.bytes; mv shot_checkimage.png good_checkimage.png
if unshare -m true 2>/dev/null || unshare -rm true 2>/dev/null; then
  userns=; unshare -m true 2>/dev/null || userns=-r
  mkdir full
  room=$(( $(stat -c %s good_txt.txt) + $(stat -c %s good_checkimage.png) + 16384 ))
  check "the text and the binary output do not both fit" \
    test $(( $(stat -c %s good_txt.txt) + $(stat -c %s good_bin.bytes) )) -gt "$room"
  unshare $userns -m bash -c '
    mount -t tmpfs -o size=1m tmpfs full && cp shot.exr full/ && cd full &&
    for output in shot_txt.txt shot_bin.bytes shot_checkimage.png; do echo earlier >$output; done &&
    head -c $(( $(stat -f -c "%a * %S" .) - $1 )) /dev/zero >filler 2>/dev/null
    "$2" shot.exr 2>../err.txt; echo $? >../status.txt
    for output in shot_txt.txt shot_bin.bytes shot_checkimage.png; do
      if echo earlier | cmp -s - $output; then echo "$output earlier"; else cp $output ../full_$output; fi
    done >../earlier.txt
    LC_ALL=C ls >../files.txt' full "$room" "$convert"
  check "a full disk fails the run" test "$(cat status.txt)" = 1
  refused=$(sed -n 's/ earlier$//p' earlier.txt | tr '\n' ' ')
  named=
  for output in $refused; do
    named+="quorvel-convert: shot.exr: cannot write \"$output\": No space left on device"$'\n'
  done
  check "the disk refuses at least one output" test -n "$refused"
  check "each refused output is named with its reason, and no other" test "$(cat err.txt)" = "${named%$'\n'}"
  for output in shot_txt.txt shot_bin.bytes shot_checkimage.png; do
    case " $refused " in *" $output "*) continue ;; esac
    check "$output, taken by the disk, is whole" same_output "full_$output" "good_${output#shot_}"
  done
  check "no temporary is left" test "$(cat files.txt | tr '\n' ' ')" = "filler shot.exr shot_bin.bytes shot_checkimage.png shot_txt.txt "
else
  echo "cli faults: no mount namespace here; the full-disk checks are skipped" >&2
fi

# What stands at an output path: a FIFO is refused without waiting for a reader, a link is
# replaced and its target left alone; the batch goes on.
mkdir things
cp shot.exr things/a.exr; cp shot.exr things/b.exr
mkfifo things/a_bin.bytes
echo elsewhere >target.txt; ln -s ../target.txt things/b_txt.txt
run timeout 60 "$convert" -q things/a.exr things/b.exr
check "a FIFO at an output fails the run" test "$status" = 1
check "the FIFO is named with its reason" \
  test "$(cat err.txt)" = 'quorvel-convert: things/a.exr: cannot write "things/a_bin.bytes": Not a regular file (a named pipe)'
check "the FIFO is still there" test -p things/a_bin.bytes
check "the link is replaced by the output" test ! -L things/b_txt.txt -a -f things/b_txt.txt
check "the output replacing the link is whole" cmp -s things/b_txt.txt good_txt.txt
check "the link's target is left alone" test "$(cat target.txt)" = elsewhere
check "the other outputs are written" cmp -s things/a_txt.txt good_txt.txt

# SIGTERM, SIGINT, SIGHUP and every other signal that would end the process while an output is
# being written: the output in progress is
# removed and its earlier file stays, each output is either whole or its earlier file, and the
# exit status is 128 + the signal's number. A frame large
# enough that writing its outputs takes a while; the process is stopped while a temporary is seen,
# so that the signal is sure to arrive in the middle of the work.
mkdir signals
"$make_sample" signals/big.exr 3840 1080
run "$convert" -j 1 signals/big.exr
check "the large frame converts" test "$status" = 0
for output in signals/big_*; do mv "$output" "$output.good"; done
for signal in TERM:143 INT:130 HUP:129 USR1:138 USR2:140 ALRM:142 XCPU:152 VTALRM:154 PROF:155; do
  name=${signal%:*}
  for output in signals/big_txt.txt signals/big_bin.bytes signals/big_checkimage.png; do
    echo earlier >"$output"
  done
  echo earlier >earlier.ref
  env --default-signal=INT "$convert" -j 1 signals/big.exr 2>err.txt &
  pid=$!
  seen=no
  for _ in $(seq 1000); do  # at most 10 s
    if compgen -G 'signals/big_*.quorvel-??????.tmp' >/dev/null; then
      kill -STOP "$pid" && compgen -G 'signals/big_*.quorvel-??????.tmp' >/dev/null && seen=yes
      break
    fi
    sleep 0.01
  done
  kill -"$name" "$pid"; kill -CONT "$pid"
  wait "$pid"
  status=$?
  check "SIG$name: a temporary was seen while converting" test "$seen" = yes
  check "SIG$name: exit status ${signal#*:}" test "$status" = "${signal#*:}"
  check "SIG$name: one line says so" \
    test "$(cat err.txt)" = "quorvel-convert: stopped by SIG$name; outputs still being written were removed"
  check "SIG$name: no temporary is left" test -z "$(compgen -G 'signals/*.quorvel-*' || true)"
  earlier=0
  for output in signals/big_txt.txt signals/big_bin.bytes signals/big_checkimage.png; do
    if cmp -s "$output" earlier.ref; then
      earlier=$((earlier + 1))
    else
      check "SIG$name: $output is whole" cmp -s "$output" "$output.good"
    fi
  done
  check "SIG$name: the output in progress keeps its earlier file" test "$earlier" -ge 1
done

# SIGKILL leaves its temporaries. The next run beside them says so once, without removing them
# (it cannot know that no one else is writing them), and its exit status is its own.
"$convert" -j 1 signals/big.exr 2>/dev/null &
pid=$!
for _ in $(seq 1000); do  # at most 10 s
  compgen -G 'signals/big_*.quorvel-??????.tmp' >/dev/null && break
  sleep 0.01
done
kill -KILL "$pid"
wait "$pid"
left=$(compgen -G 'signals/*.quorvel-??????.tmp' | sort)
count=$(printf '%s\n' "$left" | grep -c .)
check "SIGKILL leaves temporaries" test "$count" -ge 1
[ "$count" = 1 ] && noun=temporary || noun=temporaries
run "$convert" -j 1 signals/big.exr
check "a run beside them succeeds" test "$status" = 0
check "a run beside them says so once" \
  test "$(cat err.txt)" = "quorvel-convert: $count $noun of an interrupted run in signals/: see the README to clear them"
check "they are left alone" test "$(compgen -G 'signals/*.quorvel-??????.tmp' | sort)" = "$left"
run "$convert" -q -j 1 signals/big.exr
check "-q: not said" test "$status" = 0 -a ! -s err.txt
rm -f signals/*.quorvel-??????.tmp

# A file-size limit between the sizes of the PNG and the binary output: the text and binary
# outputs stop part-way and are removed, the PNG is written.
rm -f shot_*
limit_kib=$(( $(stat -c %s good_checkimage.png) / 1024 + 1 ))
check "the limit lies below the binary output" test $((limit_kib * 1024)) -lt "$(stat -c %s good_bin.bytes)"
# The same whether the caller ignores SIGXFSZ or, as a shell does, leaves it to end the process.
for caller in 'trap "" XFSZ; ' ''; do
  [ -n "$caller" ] && what="SIGXFSZ ignored" || what="SIGXFSZ as a shell leaves it"
  rm -f shot_*
  run bash -c "$caller"'ulimit -f "$1"; exec "$2" shot.exr' limit "$limit_kib" "$convert"
  check "$what: a file-size limit fails the run" test "$status" = 1
  check "$what: each output over the limit is named with its reason" test "$(cat err.txt)" = \
"quorvel-convert: shot.exr: cannot write \"shot_txt.txt\": File too large
quorvel-convert: shot.exr: cannot write \"shot_bin.bytes\": File too large"
  check "$what: no output over the limit is left behind" test ! -e shot_txt.txt -a ! -e shot_bin.bytes
  check "$what: no temporary is left" test -z "$(compgen -G 'shot*.quorvel-*' || true)"
  check "$what: the output within the limit is whole" cmp -s shot_checkimage.png good_checkimage.png
done

# Threads that cannot be started: with a stack size limit far above the address-space limit,
# every new thread's stack fails to map, while the program itself starts (its own stack grows
# only as it is used). Whatever thread the batch, OpenEXR's pool or a conversion cannot start,
# its work is done on a thread that runs, and the outputs are the same. AddressSanitizer
# reserves terabytes of address space, so a sanitized build is left out.
if [ -n "${ASAN_OPTIONS:-}" ] || ldd "$convert" 2>/dev/null | grep -q libasan; then
  echo "threads that cannot start: not checked under AddressSanitizer"
else
  no_threads=(bash -c 'ulimit -s 4194304 && ulimit -v 1048576 && exec "$@"' no_threads)
  if command -v python3 >/dev/null; then
    run "${no_threads[@]}" python3 -c 'import threading; threading.Thread(target=print).start()'
    check "no thread starts under these limits" grep -q "start new thread" err.txt
  fi
  cp shot.exr other.exr
  same_as_good() {
    cmp -s "$1_txt.txt" good_txt.txt && cmp -s "$1_bin.bytes" good_bin.bytes && same_output "$1_checkimage.png" good_checkimage.png
  }
  for jobs in 2 0; do
    rm -f shot_* other_*
    run "${no_threads[@]}" "$convert" -j $jobs shot.exr other.exr
    check "-j $jobs: a batch whose threads cannot start converts" test "$status" = 0 -a ! -s err.txt
    check "-j $jobs: the same outputs without threads" same_as_good shot
    check "-j $jobs: the same outputs for the other file" same_as_good other
  done
fi

# A read-only folder: every output fails. Permissions do not bind root, so root converts as
# nobody.
mkdir ro
cp shot.exr ro/
chmod 755 "$work"
chmod 555 ro
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
run "${as_user[@]}" "$convert" ro/shot.exr
check "a read-only folder fails the run" test "$status" = 1
check "each output is named with its reason" test "$(cat err.txt)" = \
"quorvel-convert: ro/shot.exr: cannot write \"ro/shot_txt.txt\": Permission denied
quorvel-convert: ro/shot.exr: cannot write \"ro/shot_bin.bytes\": Permission denied
quorvel-convert: ro/shot.exr: cannot write \"ro/shot_checkimage.png\": Permission denied"
check "nothing is written into a read-only folder" test "$(ls ro)" = shot.exr

# Standard streams closed by the caller (cron, some daemons): no output may become one of them,
# so every output is whole and no message lands in one; messages that could not be written fail
# the run, and a run with nothing to say does not fail.
mkdir streams
for n in 1 2 3 4; do cp shot.exr streams/f$n.exr; done
head -c 300 shot.exr >streams/bad.exr
with_closed() {  # with_closed STREAMS COMMAND...: runs the command with those standard streams closed
  local streams=$1; shift
  case $streams in
    all) "$@" <&- >&- 2>&- ;;
    out+err) "$@" >&- 2>&- ;;
    err) "$@" 2>&- ;;
  esac
}
streams_whole() {  # every good input's outputs are whole, and nothing else is in streams/
  local n
  for n in "$@"; do
    cmp -s streams/f${n}_txt.txt good_txt.txt && cmp -s streams/f${n}_bin.bytes good_bin.bytes &&
      same_output streams/f${n}_checkimage.png good_checkimage.png || return 1
  done
  test "$(ls streams | grep -vc '\.exr$')" = $(($# * 3))
}
# closed | arguments | exit status | the inputs converted
while IFS='|' read -r closed arguments expected converted; do
  rm -f streams/*_*
  read -r -a words <<<"$arguments"
  with_closed "$closed" "$convert" "${words[@]}"
  status=$?
  check "$arguments with $closed closed: exit status $expected" test "$status" = "$expected"
  check "$arguments with $closed closed: the outputs are whole" streams_whole $converted
done <<'CASES'
out+err|-v -j 2 streams/f1.exr streams/bad.exr streams/f2.exr streams/f3.exr streams/f4.exr|1|1 2 3 4
all|-v -j 2 streams/f1.exr streams/bad.exr streams/f2.exr streams/f3.exr streams/f4.exr|1|1 2 3 4
err|-v -j 1 streams/f1.exr streams/f2.exr|1|1 2
err|-q -j 2 streams/f1.exr streams/f2.exr|0|1 2
CASES

# A pipe whose reader has gone (`2>&1 | head -c 10` once head is done): the writes fail instead
# of ending the process, the batch converts every file, leaves no temporary, and fails for the
# messages lost; a listing stops with a line saying so. The reader is closed before the program
# starts, so that every write meets a broken pipe.
mkfifo pipe
exec 3<>pipe 4>pipe
exec 3<&-
rm -f streams/*_*
"$convert" -v -j 2 streams/f1.exr streams/f2.exr streams/bad.exr streams/f3.exr >&4 2>&4 </dev/null
status=$?
check "a broken pipe: exit status 1" test "$status" = 1
check "a broken pipe: every file converted, no temporary left" streams_whole 1 2 3
"$convert" --list shot.exr shot.exr >&4 2>err.txt </dev/null
status=$?
check "--list into a broken pipe: exit status 1" test "$status" = 1
check "--list into a broken pipe: says why" test "$(cat err.txt)" = "quorvel-convert: write error: Broken pipe"
exec 4>&-

# A named pipe among the inputs is refused at once, without waiting for a writer, and the files
# after it are converted. (The time limit only keeps a hang from stalling the suite.)
mkdir fifo
cp shot.exr fifo/a.exr
cp shot.exr fifo/b.exr
mkfifo fifo/pipe.exr
run timeout 60 "$convert" fifo/a.exr fifo/pipe.exr fifo/b.exr
check "a named pipe among the inputs fails the batch without hanging" test "$status" = 1
check "the named pipe is refused as what it is" test "$(cat err.txt)" = \
'quorvel-convert: fifo/pipe.exr: cannot read "fifo/pipe.exr": Not a regular file (a named pipe)'
check "the files before and after it are converted" \
  test -s fifo/a_txt.txt -a -s fifo/b_txt.txt -a -s fifo/b_checkimage.png -a ! -e fifo/pipe_txt.txt

finish "cli faults"
