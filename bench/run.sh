#!/usr/bin/env bash
# The benchmark in one command: installs what it needs from Debian, builds Quorvel in Release with
# the benchmark programs into build-bench/ (or $QUORVEL_BENCH_BUILD_DIR), generates the frames,
# measures every tool side by side, prints the table, the targets and a CPU profile, and writes
# docs/performance.md and docs/performance.png.
#   bash bench/run.sh              # the full benchmark
#   bash bench/run.sh --quick      # a short try: 1920x1080 ZIP, 3 runs, no docs, no profile, no Windows
#   bash bench/run.sh --no-windows # all but the Windows build under Wine
#   bash bench/run.sh --help       # every option (runs, sizes, compressions, batch, profile, ...)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BENCH_BUILD_DIR:-$root/build-bench}

bash "$root/scripts/install-deps.sh" core bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCH=ON \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
# The Windows build, measured under Wine beside the Linux one (about 8 minutes the first time).
windows=()
case " $* " in
  *" --quick "* | *" --no-windows "* | *" --windows "* | *" --windows="*) ;;
  *) bash "$root/scripts/build-windows.sh" >/dev/null && windows=(--windows "$root/build-windows") ;;
esac
# Debian's Python, which has the OpenImageIO and numpy modules installed above.
exec /usr/bin/python3 "$root/bench/run_bench.py" --build "$build" --work "$build/bench-work" "${windows[@]}" "$@"
