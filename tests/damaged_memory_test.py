#!/usr/bin/env python3
"""Every damaged input through quorvel-convert, as a user runs it: at -j 1 and -j 2, each under two
fills of freshly allocated memory (MALLOC_PERTURB_ 0, which leaves it as the allocator gives it,
and 165), and without an address-space limit, which would turn a runaway allocation into a quick
refusal and hide it. Each run must refuse the file (exit status 1) with the same message in all
four runs, and is watched while it runs: one whose resident set reaches 256 MiB is killed by its
pid and fails, as does one still running after 60 s (a hang; how long the others take is for the
benchmarks, not for this test). The largest peaks are printed at the end.

    damaged_memory_test.py FOLDER...   (QUORVEL_CONVERT and QUORVEL_MAKE_DAMAGED in the environment)
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

LIMIT_KIB = 256 * 1024
TIME_LIMIT = 60.0
FILLS = ("0", "165")


def resident_kib(pid):
    """The process's resident set and its peak, in KiB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            values = {}
            for line in status:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0])
            return max(values.values()) if values else None
    except (OSError, ValueError):
        return None


def run(convert, path, threads, fill, out):
    """Runs one conversion under the watch: (status, message, peak KiB, seconds, why it was stopped)."""
    env = dict(os.environ, MALLOC_PERTURB_=fill)
    start = time.monotonic()
    with open(os.path.join(out, "err.txt"), "w+b") as err:
        child = subprocess.Popen([convert, "-q", "-j", str(threads), "-o", out, path],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
        stopped = None
        peak = 0
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid == child.pid:
                break
            seen = resident_kib(child.pid)
            if seen is not None:
                peak = max(peak, seen)
            if stopped is None and peak >= LIMIT_KIB:
                stopped = "resident set reached %d MiB" % (peak // 1024)
                os.kill(child.pid, signal.SIGKILL)
            elif stopped is None and time.monotonic() - start > TIME_LIMIT:
                stopped = "still running after %d s" % TIME_LIMIT
                os.kill(child.pid, signal.SIGKILL)
            time.sleep(0.002)
        child.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - start
        # The kernel's own count, in KiB; it includes the forked interpreter's pages before the
        # exec (some 14 MiB), so it is an upper bound.
        peak = max(peak, usage.ru_maxrss)
        err.seek(0)
        message = err.read().decode("utf-8", "replace")
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    return child.returncode, message, peak, seconds, stopped


def main():
    convert = os.environ["QUORVEL_CONVERT"]
    make_damaged = os.environ["QUORVEL_MAKE_DAMAGED"]
    failures = []
    measured = []
    with tempfile.TemporaryDirectory() as scratch:
        kinds = os.path.join(scratch, "damaged")
        os.mkdir(kinds)
        subprocess.run([make_damaged, kinds], check=True)
        inputs = [os.path.join(kinds, name) for name in sorted(os.listdir(kinds))]
        for folder in sys.argv[1:]:
            inputs += [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
        out = os.path.join(scratch, "out")
        os.mkdir(out)
        for path in inputs:
            name = os.path.relpath(path, scratch) if path.startswith(scratch) else path
            outcomes = set()
            for threads in (1, 2):
                for fill in FILLS:
                    status, message, peak, seconds, stopped = run(convert, path, threads, fill, out)
                    measured.append((peak, seconds, name, threads, fill))
                    if stopped:
                        failures.append(f"{name} at -j {threads}, MALLOC_PERTURB_={fill}: {stopped}")
                    elif status != 1:
                        failures.append(f"{name} at -j {threads}, MALLOC_PERTURB_={fill}: exit status {status}")
                    outcomes.add((status, message))
            if len(outcomes) != 1:
                failures.append(f"{name}: the runs ended differently: {sorted(outcomes)!r}")
    print(f"{len(inputs)} damaged inputs, {len(measured)} runs; the largest peaks:")
    for peak, seconds, name, threads, fill in sorted(measured, reverse=True)[:5]:
        print(f"  {peak / 1024:7.1f} MiB  {seconds:6.3f} s  -j {threads}  MALLOC_PERTURB_={fill:>3}  {name}")
    print("the longest runs:")
    for peak, seconds, name, threads, fill in sorted(measured, key=lambda m: m[1], reverse=True)[:5]:
        print(f"  {peak / 1024:7.1f} MiB  {seconds:6.3f} s  -j {threads}  MALLOC_PERTURB_={fill:>3}  {name}")
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    print(f"damaged memory: {len(inputs) - len({f.split(':')[0].split(' at ')[0] for f in failures})} of "
          f"{len(inputs)} inputs passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
