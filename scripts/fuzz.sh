#!/usr/bin/env bash
# Fuzzes the conversion: builds the libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (or $QUORVEL_FUZZ_BUILD_DIR), replays every
# committed finding in tests/data/fuzz/, then feeds mutated files through the loader and the three
# exporters for SECONDS (default 60) on one core. The corpus grows in build-fuzz/corpus/ from run
# to run; anything found is written to build-fuzz/findings/ and fails the script.
#   fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${QUORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
bash "$root/scripts/install-deps.sh" core fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j 2 --target quorvel_fuzz_conversion make_fuzz_corpus
fuzzer=$build/tests/fuzz/quorvel_fuzz_conversion

rm -rf "$build/seeds"
mkdir -p "$build/seeds" "$build/corpus" "$build/findings"
"$build/tests/fuzz/make_fuzz_corpus" "$build/seeds"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QUORVEL_FUZZ_SCRATCH=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each input gets 3 s and 256 MiB of memory in use (with AddressSanitizer's quarantine of freed
# memory kept to 16 MiB, so that it does not count against that); the README promises that a
# damaged file fails within milliseconds and a few megabytes, and the largest image worth keeping
# in the corpus (kLargestKeptPixelCount, 2^18 pixels) converts well inside both.
# A single allocation is not limited by itself: a small file can hold a large valid image (DWA
# stores a constant image at tens of thousands to one, and subsampled channels need fewer
# samples still), whose pixel array is reserved before it is decoded and touched only as it is;
# memory in use is what the RSS limit watches.
limits=(-timeout=3 -rss_limit_mb=256 -malloc_limit_mb=1048576 -max_len=16384 -seed="${QUORVEL_FUZZ_SEED:-1}")
if compgen -G "$root/tests/data/fuzz/*" >/dev/null; then
  "$fuzzer" "${limits[@]}" -runs=0 "$root/tests/data/fuzz" 2>"$build/replay.log" ||
    { cat "$build/replay.log" >&2; echo "fuzz: a committed finding fails again" >&2; exit 1; }
fi
if ! "$fuzzer" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
     -artifact_prefix="$build/findings/" "$build/corpus" "$build/seeds" 2>"$build/fuzz.log"; then
  tail -n 60 "$build/fuzz.log" >&2
  echo "fuzz: finding in $build/findings/" >&2
  exit 1
fi
grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz.log" >&2 || true
