#!/usr/bin/env bash
# Builds Quorvel and its tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ (or $QUORVEL_SANITIZE_BUILD_DIR) and runs the whole suite there. Any report
# (a memory error, a leak, undefined behaviour) ends its process with status 86, which no test
# expects, so it fails the run. This build deflates check images with zlib rather than ISA-L,
# so that the suite covers both of the encoder's back ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_SANITIZE_BUILD_DIR:-$root/build-sanitize}
bash "$root/scripts/install-deps.sh" core
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_USE_ISAL=OFF >/dev/null
cmake --build "$build" -j 2
# A failed allocation throws std::bad_alloc, as without the sanitizer: the loader reports it.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86
export LSAN_OPTIONS=suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0
ctest --test-dir "$build" --output-on-failure --timeout 600
