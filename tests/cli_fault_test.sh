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

# A full disk under the binary output: the other two are still written.
"$make_sample" shot.exr
run "$convert" shot.exr
mv shot_txt.txt good_txt.txt; mv shot_bin.bytes good_bin.bytes; mv shot_checkimage.png good_checkimage.png
ln -s /dev/full shot_bin.bytes
run "$convert" shot.exr
check "a full disk fails the run" test "$status" = 1
check "the full output is named with its reason" \
  test "$(cat err.txt)" = 'quorvel-convert: shot.exr: cannot write "shot_bin.bytes": No space left on device'
check "the full output is not left behind" test ! -e shot_bin.bytes -a ! -L shot_bin.bytes
check "the outputs before and after it are whole" cmp -s shot_txt.txt good_txt.txt
check "the output after it is whole" cmp -s shot_checkimage.png good_checkimage.png

# A file-size limit between the sizes of the PNG and the binary output: the text and binary
# outputs stop part-way and are removed, the PNG is written.
rm -f shot_*
limit_kib=$(( $(stat -c %s good_checkimage.png) / 1024 + 1 ))
check "the limit lies below the binary output" test $((limit_kib * 1024)) -lt "$(stat -c %s good_bin.bytes)"
run bash -c 'trap "" XFSZ; ulimit -f "$1"; exec "$2" shot.exr' limit "$limit_kib" "$convert"
check "a file-size limit fails the run" test "$status" = 1
check "each output over the limit is named with its reason" test "$(cat err.txt)" = \
"quorvel-convert: shot.exr: cannot write \"shot_txt.txt\": File too large
quorvel-convert: shot.exr: cannot write \"shot_bin.bytes\": File too large"
check "no output over the limit is left behind" test ! -e shot_txt.txt -a ! -e shot_bin.bytes
check "the output within the limit is whole" cmp -s shot_checkimage.png good_checkimage.png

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
    cmp -s "$1_txt.txt" good_txt.txt && cmp -s "$1_bin.bytes" good_bin.bytes && cmp -s "$1_checkimage.png" good_checkimage.png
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

finish "cli faults"
