"""Quorvel's whole-process benchmark: quorvel-convert beside the straightforward approach, the
tools a user would reach for instead, and the limits of the image library and the disk.

Run through bench/run.sh, which installs and builds what this needs. Every tool runs on the same
frames in one session, round after round (a warm-up round first, then --runs measured ones), so
that the machine's noise falls on all of them alike; the table gives medians. Wall time is taken
around the whole process, peak memory from /usr/bin/time -v.
"""
import argparse
import datetime
import filecmp
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SIZES = {"1920x1080": (1920, 1080), "3840x2160": (3840, 2160), "7680x4320": (7680, 4320)}
# Frames so large that only quorvel-convert, the straightforward program and the limits run on them
# by default, and in fewer compressions (--large-compressions), to keep a full run within half an
# hour on two busy cores.
LARGE_SIZES = ("7680x4320",)
COMPRESSIONS = ("zip", "piz", "none")
# Other processes may use this much of the machine, on average in cores, and the cores still count
# as free: the kernel's own writeback of our outputs and the odd daemon wake-up.
FREE_CORES_TOLERANCE = 0.15


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The machine's load, so that the table can say whether every core was free.

def busy_jiffies():
    """(busy, steal) jiffies summed over all cores since boot."""
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return user + nice + system + irq + softirq, steal


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class LoadMonitor:
    """Measures how much CPU processes other than ours used while the tools ran."""

    def __init__(self):
        self.hertz = os.sysconf("SC_CLK_TCK")
        self.wall = 0.0
        self.others = 0.0
        self.steal = 0.0

    def __enter__(self):
        self._start = (time.perf_counter(), *busy_jiffies(), own_cpu_seconds())
        return self

    def __exit__(self, *_):
        wall0, busy0, steal0, own0 = self._start
        wall1, (busy1, steal1), own1 = time.perf_counter(), busy_jiffies(), own_cpu_seconds()
        self.wall += wall1 - wall0
        self.others += max(0.0, (busy1 - busy0) / self.hertz - (own1 - own0))
        self.steal += (steal1 - steal0) / self.hertz

    def other_cores(self):
        return self.others / self.wall if self.wall else 0.0

    def steal_cores(self):
        return self.steal / self.wall if self.wall else 0.0

    def free(self):
        return self.other_cores() + self.steal_cores() < FREE_CORES_TOLERANCE


def wait_for_free_cores(limit_seconds):
    """Waits, at most limit_seconds, until other processes leave the cores free for 5 s in a row.
    Returns their load in cores over the last 5 s."""
    deadline = time.monotonic() + limit_seconds
    while True:
        monitor = LoadMonitor()
        with monitor:
            time.sleep(5)
        if monitor.free() or time.monotonic() >= deadline:
            return monitor.other_cores() + monitor.steal_cores()
        log("  other processes use %.2f cores; waiting for the machine to calm down" % monitor.other_cores())


# ---------------------------------------------------------------------------------------------
# Tools and measurements.

@dataclass
class Tool:
    key: str
    label: str
    command: callable    # (frame, outdir) -> argv
    outputs: str         # "reference", "compare" (same three files as quorvel-convert), or a note
    heavy: bool = False  # a slow stand-in: measured on the --tools-compressions frames only
    # Measured on every frame; the others only on the --tools-sizes frames.
    everywhere: bool = False
    stdout: str = ""     # the suffix of the file that takes its standard output, if it writes there
    # Runs over the outputs of its run before, instead of creating its files anew.
    over_earlier: bool = False


@dataclass
class Result:
    times: list = field(default_factory=list)
    peaks_kib: list = field(default_factory=list)
    error: str = ""
    outputs: str = ""

    def median(self):
        return statistics.median(self.times) if self.times else None

    def peak_mib(self):
        return max(self.peaks_kib) / 1024 if self.peaks_kib else None


def base_of(frame, outdir):
    return str(outdir / frame.stem)


def wine_command(work):
    """Wine's command line for a Windows program: a prefix of the benchmark's own, quiet, and the
    same address layout every start (scripts/wine.sh says why). The last word starts Wine."""
    return ["env", "WINEPREFIX=%s" % (work / "wine"), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
            str(ROOT / "scripts" / "wine.sh")]


def windows_path(path):
    """A path as a Windows program under Wine names it: the root of the file system is drive Z:."""
    return "Z:" + str(Path(path).parent.resolve() / Path(path).name).replace("/", "\\")


def make_tools(build, work, windows=None):
    binary = build / "bench"
    convert = build / "cli" / "quorvel-convert"
    python = "/usr/bin/python3"  # Debian's, which has OpenImageIO and numpy

    def quorvel(frame, outdir):
        link = outdir / frame.name  # it writes beside its input
        if not link.exists():
            link.symlink_to(frame)
        return [str(convert), str(link)]

    def quorvel_one_core(frame, outdir):
        return ["taskset", "-c", "0"] + quorvel(frame, outdir)

    def write_floor(frame, outdir, take_room=False):
        sizes = reference_sizes(work, frame)
        return ([str(binary / "write_only")] + (["--take-room"] if take_room else []) +
                [str(outdir / (frame.stem + "_out"))] + [str(s) for s in sizes])

    return [
        Tool("quorvel", "quorvel-convert", quorvel, "reference", everywhere=True),
        Tool("quorvel_one_core", "quorvel-convert on one core (taskset -c 0)", quorvel_one_core, "compare"),
        Tool("quorvel_over", "quorvel-convert over the outputs of a run before (written to disk)", quorvel,
             "compare", over_earlier=True),
        Tool("quorvel_float", "quorvel-convert --float (full floats; the same bytes from a half frame)",
             lambda f, o: [str(convert), "--float"] + quorvel(f, o)[1:], "compare"),
        Tool("straightforward", "straightforward (sprintf, stream writes, libpng defaults)",
             lambda f, o: [str(binary / "straightforward_convert"), str(f), base_of(f, o)], "compare",
             everywhere=True),
        Tool("python", "Python: OpenImageIO + numpy script",
             lambda f, o: [python, str(ROOT / "bench" / "oiio_numpy_convert.py"), str(f), base_of(f, o)],
             "compare", heavy=True),
        Tool("oiiotool", "oiiotool --dumpdata (text only)", lambda f, o: ["oiiotool", "--dumpdata", str(f)],
             "own text format", heavy=True, stdout="_dump.txt"),
        Tool("im_txt", "ImageMagick txt: (text only)",
             lambda f, o: ["convert", str(f), "txt:" + base_of(f, o) + "_im.txt"],
             "own text format", heavy=True),
        Tool("im_png", "ImageMagick per-channel -auto-level PNG",
             lambda f, o: ["convert", str(f), "-channel", "RGB", "-separate", "-auto-level", "-combine",
                           "-depth", "8", base_of(f, o) + "_im.png"],
             "clamped to 0..1 first", heavy=True),
        Tool("read_default", "limit: OpenEXR read, default threads",
             lambda f, o: [str(binary / "exr_read_only"), str(f), "default"], "no outputs", everywhere=True),
        Tool("read_all", "limit: OpenEXR read, all cores",
             lambda f, o: [str(binary / "exr_read_only"), str(f), "all"], "no outputs", everywhere=True),
        Tool("write", "limit: writing the output bytes from memory", write_floor, "same sizes", everywhere=True),
        Tool("write_room", "writing the output bytes from memory, their room on disk taken first",
             lambda f, o: write_floor(f, o, take_room=True), "same sizes", everywhere=True),
    ] + ([
        Tool("quorvel_wine", "quorvel-convert.exe under Wine (the Windows build)",
             lambda f, o: wine_command(work) + [str(windows / "cli" / "quorvel-convert.exe"),
                                                 windows_path(quorvel(f, o)[1])],
             "compare"),
        Tool("quorvel_wine_start", "Wine's start-up: quorvel-convert.exe --version",
             lambda f, o: wine_command(work) + [str(windows / "cli" / "quorvel-convert.exe"), "--version"],
             "no outputs"),
    ] if windows else [])


def reference_sizes(work, frame):
    outdir = work / "quorvel"
    return [(outdir / (frame.stem + suffix)).stat().st_size
            for suffix in ("_txt.txt", "_bin.bytes", "_checkimage.png")]


def clear(outdir):
    """Removes the previous run's outputs, so that every run creates its files anew. Frames
    (and the links to them) stay."""
    for path in outdir.iterdir():
        if path.is_file() and not path.is_symlink() and path.suffix != ".exr":
            path.unlink()


def measure(argv, stdout_path, report_path, monitor):
    """One run: (wall seconds, peak KiB) or raises RuntimeError with the tool's own words."""
    os.sync()  # the previous run's writeback must not fall on this one
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        with monitor:
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-v", "-o", str(report_path)] + argv,
                                  stdout=stdout, stderr=subprocess.PIPE)
            wall = time.perf_counter() - start
    finally:
        if stdout_path:
            stdout.close()
    if done.returncode != 0:
        words = done.stderr.decode(errors="replace").strip().splitlines()
        raise RuntimeError(words[-1] if words else "exit status %d" % done.returncode)
    peak = 0
    for line in report_path.read_text().splitlines():
        if "Maximum resident set size" in line:
            peak = int(line.rsplit(":", 1)[1])
    return wall, peak


def png_pixels(path):
    import OpenImageIO as oiio
    buffer = oiio.ImageBuf(str(path))
    if buffer.has_error:
        raise RuntimeError(buffer.geterror())
    return buffer.get_pixels(oiio.UINT8)


def compare_outputs(frame, outdir, reference_dir):
    """'same' when text and binary are byte-identical and the PNG pixel-identical to
    quorvel-convert's, otherwise what differs."""
    differences = []
    for suffix in ("_txt.txt", "_bin.bytes"):
        ours, theirs = reference_dir / (frame.stem + suffix), outdir / (frame.stem + suffix)
        if not theirs.exists() or not filecmp.cmp(ours, theirs, shallow=False):
            differences.append(suffix[1:])
    try:
        a = png_pixels(reference_dir / (frame.stem + "_checkimage.png"))
        b = png_pixels(outdir / (frame.stem + "_checkimage.png"))
        if a.shape != b.shape or not (a == b).all():
            differences.append("checkimage pixels")
    except RuntimeError as error:
        differences.append("checkimage (%s)" % error)
    return "same" if not differences else "DIFFERENT: " + ", ".join(differences)


def has_outputs(outdir):
    return any(path.is_file() and not path.is_symlink() and path.suffix != ".exr" for path in outdir.iterdir())


def run_rounds(jobs, runs, warmups, monitor, what):
    """jobs: list of (name, argv maker, stdout path, outdir, output check, result, over earlier).
    Runs every job once per round, the order rotated from round to round; the first job of the
    list runs first in the first round. A job's outputs are checked once, after its first run. A
    job over earlier outputs finds those of its run before (of an unmeasured one, the first time);
    the others find none."""
    for round_index in range(warmups + runs):
        measured = round_index >= warmups
        log("  %s: %s %d/%d" % (what, "run" if measured else "warm-up",
                                round_index - warmups + 1 if measured else round_index + 1,
                                runs if measured else warmups))
        shift = round_index % len(jobs)
        for name, make_argv, stdout_path, outdir, check, result, over_earlier in jobs[shift:] + jobs[:shift]:
            if result.error:
                continue
            try:
                if not over_earlier:
                    clear(outdir)
                elif not has_outputs(outdir):
                    measure(make_argv(), stdout_path, outdir / ".time-report", monitor)
                wall, peak = measure(make_argv(), stdout_path, outdir / ".time-report", monitor)
            except (RuntimeError, OSError) as error:
                result.error = str(error)
                log("    %s failed: %s" % (name, error))
                continue
            if measured:
                result.times.append(wall)
                result.peaks_kib.append(peak)
            if check and not result.outputs:
                result.outputs = check()


# ---------------------------------------------------------------------------------------------
# Reporting.

def fmt_seconds(value):
    return "—" if value is None else "%.3f" % value


def fmt_ratio(value, reference):
    if value is None or not reference:
        return "—"
    return "%.2f×" % (value / reference)


def fmt_mib(value):
    return "—" if value is None else "%.0f" % value


def table_rows(frames, tools, results, computed):
    rows = []
    for frame in frames:
        reference = results[(frame.name, "quorvel")].median()
        for tool in tools:
            result = results.get((frame.name, tool.key))
            if result is None:
                continue
            outputs = result.outputs or tool.outputs
            if result.error:
                rows.append((frame.label, tool.label, "failed", "—", "—", result.error))
                continue
            rows.append((frame.label, tool.label, fmt_seconds(result.median()),
                         fmt_ratio(result.median(), reference), fmt_mib(result.peak_mib()), outputs))
        for key, label in (("limit_one", "limit: read (default threads) + write, summed"),
                           ("limit_all", "limit: read (all cores) + write, summed"),
                           ("floor_all", "limit: the larger of read (all cores) and write")):
            if (frame.name, key) in computed:
                value = computed[(frame.name, key)]
                rows.append((frame.label, label, fmt_seconds(value), fmt_ratio(value, reference), "—",
                             "computed"))
    return rows


HEADER = ("frame", "tool", "median s", "× quorvel-convert", "peak MiB", "outputs")


def text_table(rows):
    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(HEADER, widths))]
    lines.append("  ".join("-" * w for w in widths))
    previous = None
    for row in rows:
        if previous is not None and row[0] != previous:
            lines.append("")
        previous = row[0]
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    return "\n".join(lines)


def markdown_table(rows, header=HEADER):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(lines)


def package_version(name):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                              text=True).stdout.strip() or "?"
    except OSError:
        return "?"


def machine_description():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory_kib = int(info.readline().split()[1])
    return model, os.cpu_count(), memory_kib / 1024 / 1024


def disk_description(path):
    try:
        out = subprocess.run(["df", "-T", str(path)], capture_output=True, text=True).stdout.splitlines()
        device, kind = out[1].split()[:2]
        return "%s (%s)" % (device, kind)
    except (OSError, IndexError, ValueError):
        return "unknown"


def git_revision():
    try:
        revision = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                  capture_output=True, text=True).stdout.strip()
        # The run's own outputs, written before this is asked, are not changes to what was measured.
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no", "--", ".",
                                ":(exclude)docs/performance.md", ":(exclude)docs/performance.png"],
                               capture_output=True, text=True).stdout.strip()
        return revision + (" with uncommitted changes" if dirty else "")
    except OSError:
        return "unknown"


def plot(path, frames, tools, results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    zip_frames = sorted((f for f in frames if f.compression == "zip" and not f.floats), key=lambda f: f.pixels)
    if len(zip_frames) < 1:
        return False
    figure, axes = plt.subplots(figsize=(11, 5.5))
    # A colour of its own for every line: the default cycle has ten, fewer than the tools.
    colours = plt.get_cmap("tab20").colors
    for index, tool in enumerate(tools):
        points = [(f.pixels / 1e6, results[(f.name, tool.key)].median()) for f in zip_frames
                  if (f.name, tool.key) in results and results[(f.name, tool.key)].median()]
        if not points:
            continue
        xs, ys = zip(*points)
        style = "-o" if tool.key == "quorvel" else ("--s" if tool.key.startswith(("read", "write")) else "-^")
        axes.plot(xs, ys, style, label=tool.label, color=colours[(2 * index + index // 10) % len(colours)],
                  linewidth=2.5 if tool.key == "quorvel" else 1.2)
        if tool.key == "quorvel" and len(points) > 1:  # what growth in proportion to the pixels would give
            axes.plot(xs, [ys[0] * x / xs[0] for x in xs], ":", color="grey", linewidth=1,
                      label="quorvel-convert, were its time to grow with the pixels")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xticks([f.pixels / 1e6 for f in zip_frames])
    axes.set_xticklabels(["%d × %d\n%.1f Mpixel" % (f.width, f.height, f.pixels / 1e6) for f in zip_frames])
    axes.minorticks_off()
    axes.set_xlabel("frame size in pixels (RGBA half, ZIP; log scale)")
    axes.set_ylabel("wall time per frame, median (s; log scale)")
    axes.set_title("Whole-process time per frame")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=8, loc="center left", bbox_to_anchor=(1.02, 0.5))
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


def run_micro(build, repetitions):
    """Medians of the exporters' micro-benchmarks, as (name, ms, throughput) rows."""
    program = build / "bench" / "quorvel_micro_bench"
    done = subprocess.run([str(program), "--benchmark_repetitions=%d" % repetitions,
                           "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "exit status %d" % done.returncode)
    rows = []
    for entry in json.loads(done.stdout)["benchmarks"]:
        # With one repetition Google Benchmark reports the run itself and no aggregates.
        wanted = entry.get("aggregate_name") == "median" if repetitions > 1 else entry.get("run_type") == "iteration"
        if not wanted:
            continue
        name = entry["run_name"].removeprefix("BM_").removesuffix("/real_time")
        # A benchmark that counts no bytes or items (the check image's pieces) shows its time alone.
        per_second = lambda key, unit: "%.0f" % (entry[key] / unit) if key in entry else "—"
        rows.append((name, "%.1f" % entry["real_time"], per_second("bytes_per_second", 2**20),
                     per_second("items_per_second", 1e6)))
    return rows


# ---------------------------------------------------------------------------------------------
# Targets: what quorvel-convert should reach, judged from the medians of this run.

TARGET_HEADER = ("target", "figure", "goal", "verdict")


def verdict(value, limit, at_least=False):
    if value is None:
        return "not measured"
    return "met" if (value >= limit if at_least else value <= limit) else "NOT MET"


def target_rows(frames, results, computed, batch, batch_label):
    """One row per target: what it is, this run's figure, the goal, met or not."""
    def median(frame, key):
        result = results.get((frame.name, key))
        return result.median() if result and not result.error else None

    rows = []
    # Against the floor of one conversion on all cores: the image library's read and the disk's write
    # of the same bytes, each alone; a conversion that overlaps them perfectly costs the larger.
    for width, limit in ((3840, 1.15), (1920, 1.3)):
        for frame in (f for f in frames if f.width == width and not f.floats):
            ours, floor = median(frame, "quorvel"), computed.get((frame.name, "floor_all"))
            ratio = ours / floor if ours and floor else None
            rows.append(("%s: quorvel-convert ÷ the larger of read (all cores) and write" % frame.label,
                         "—" if ratio is None else "%.2f× (%.3f s ÷ %.3f s)" % (ratio, ours, floor),
                         "at most %.2f×" % limit, verdict(ratio, limit)))
    # The largest frames: time and memory grow with the pixels, not faster.
    for frame in (f for f in frames if f.width == 7680):
        ours = median(frame, "quorvel")
        smaller = next((f for f in frames if f.width == 3840 and f.compression == frame.compression), None)
        theirs = median(smaller, "quorvel") if smaller else None
        growth = (ours / frame.pixels) / (theirs / smaller.pixels) if ours and theirs else None
        rows.append(("%s: quorvel-convert's seconds per pixel ÷ %s" % (
                         frame.label, smaller.label if smaller else "3840×2160 %s" % frame.compression.upper()),
                     "—" if growth is None else "%.2f× (%.1f ns ÷ %.1f ns per pixel)" % (
                         growth, ours / frame.pixels * 1e9, theirs / smaller.pixels * 1e9),
                     "at most 1.10× (growth no faster than the pixels)", verdict(growth, 1.10)))
        result = results.get((frame.name, "quorvel"))
        peak = result.peak_mib() if result and not result.error else None
        allowed = (8 * frame.pixels + (32 << 20)) / 2**20
        rows.append(("%s: quorvel-convert's peak memory" % frame.label,
                     "—" if peak is None else "%.0f MiB (%.1f bytes per pixel)" % (
                         peak, peak * 2**20 / frame.pixels),
                     "at most 8 bytes per pixel + 32 MiB = %.0f MiB" % allowed, verdict(peak, allowed)))
    # A batch: two files at once on two cores, each as fast as one alone.
    if batch:
        one, two = batch[1].median(), batch[2].median()
        speedup = one / two if one and two and not batch[1].error and not batch[2].error else None
        rows.append(("%s: -j 1 ÷ -j 2" % batch_label,
                     "—" if speedup is None else "%.2f× (%.3f s ÷ %.3f s)" % (speedup, one, two),
                     "at least 1.90×", verdict(speedup, 1.9, at_least=True)))
    # Full floats: --float costs little beside the default run, on a half frame (the same bytes) and
    # on a FLOAT one (every sample formatted in full).
    for frame in (f for f in frames if f.width == 3840 and f.compression == "zip"):
        ours, default = median(frame, "quorvel_float"), median(frame, "quorvel")
        if ours is None and (frame.name, "quorvel_float") not in results:
            continue
        ratio = ours / default if ours and default else None
        limit = 1.5 if frame.floats else 1.1
        rows.append(("%s: quorvel-convert --float ÷ the default run" % frame.label,
                     "—" if ratio is None else "%.2f× (%.3f s ÷ %.3f s)" % (ratio, ours, default),
                     "at most %.2f×" % limit, verdict(ratio, limit)))
    # The Windows build under Wine, its start-up (Wine's, timed with --version) taken off.
    for frame in (f for f in frames if f.width == 3840 and f.compression == "zip" and not f.floats):
        wine, start, linux = (median(frame, key) for key in ("quorvel_wine", "quorvel_wine_start", "quorvel"))
        if wine is None and (frame.name, "quorvel_wine") not in results:
            continue
        ratio = (wine - start) / linux if wine and start and linux else None
        rows.append(("%s: quorvel-convert.exe under Wine, less its start-up, ÷ the Linux build" % frame.label,
                     "—" if ratio is None else "%.2f× ((%.3f s − %.3f s) ÷ %.3f s)" % (ratio, wine, start, linux),
                     "at most 1.30×", verdict(ratio, 1.3)))
    # One core: the library's read on its calling thread alone, then the write, one after the other.
    for frame in (f for f in frames if not f.floats):
        ours, floor = median(frame, "quorvel_one_core"), computed.get((frame.name, "limit_one"))
        if ours is None and (frame.name, "quorvel_one_core") not in results:
            continue
        ratio = ours / floor if ours and floor else None
        rows.append(("%s: quorvel-convert on one core ÷ (read, default threads, + write)" % frame.label,
                     "—" if ratio is None else "%.2f× (%.3f s ÷ %.3f s)" % (ratio, ours, floor),
                     "at most 1.30×", verdict(ratio, 1.3)))
    return rows


def plain_table(rows, header):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    return "\n".join("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip()
                     for row in [header, tuple("-" * w for w in widths)] + list(rows))


# ---------------------------------------------------------------------------------------------
# Where quorvel-convert's time goes: its own stage times, and a CPU profile.

def stage_line(convert, frame, outdir):
    """quorvel-convert -v's stage-time line for one conversion of the frame (outside the measured
    runs), without the program's and the file's names."""
    link = outdir / frame.name
    if not link.exists():
        link.symlink_to(frame.path)
    done = subprocess.run([str(convert), "-v", str(link)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, errors="replace")
    clear(outdir)
    lines = [line for line in done.stderr.splitlines() if re.search(r"\btotal [0-9.]+ s$", line)]
    if done.returncode != 0 or not lines:
        words = done.stderr.strip().splitlines()
        return "failed: " + (words[-1] if words else "exit status %d" % done.returncode)
    return lines[-1].split(": ", 2)[-1]


PROFILE_DSO_HEADER = ("% of samples", "DSO")
PROFILE_HEADER = ("% of samples", "DSO", "symbol")
MICRO_HEADER = ("micro-benchmark (3840×2160)", "median ms", "MiB/s written", "Mpixel/s")
PROFILE_LINE = re.compile(r"^\s*([0-9.]+)%\s+(\S+)\s+\[(.)\]\s+(.*?)\s*$")


def short_symbol(symbol, width=100):
    """A C++ symbol without its template arguments (`StreamedChunks<…>::Run`), cut to `width`."""
    out, depth = [], 0
    for index, char in enumerate(symbol):
        if char == "<" and not symbol[:index].endswith("operator"):
            if depth == 0:
                out.append("<…>")
            depth += 1
        elif char == ">" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(char)
    text = "".join(out)
    return text if len(text) <= width else text[:width - 1] + "…"


def profile(convert, frame, outdir, work, limit=25):
    """Samples quorvel-convert converting the frame with the kernel's CPU clock (perf record -e
    cpu-clock -g; the VM has no hardware counters) and returns (DSO rows, symbol rows), each
    (percent, DSO, symbol) by the time spent in the code itself, largest first."""
    if not shutil.which("perf"):
        raise RuntimeError("perf is not installed (Debian's linux-perf)")
    link = outdir / frame.name
    if not link.exists():
        link.symlink_to(frame.path)
    data = work / "perf.data"
    subprocess.run([str(convert), str(link)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # warm
    clear(outdir)
    os.sync()
    done = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-g", "-o", str(data), "--",
                           str(convert), str(link)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    clear(outdir)
    if done.returncode != 0:
        words = done.stderr.strip().splitlines()
        raise RuntimeError("perf record: " + (words[-1] if words else "exit status %d" % done.returncode))

    def report(sort):
        out = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children", "-g", "none",
                              "--sort", sort, "--percent-limit", "0.05"],
                             capture_output=True, text=True, errors="replace")
        if out.returncode != 0:
            raise RuntimeError("perf report: " + (out.stderr.strip().splitlines() or ["failed"])[-1])
        return [line for line in out.stdout.splitlines() if line.strip() and not line.lstrip().startswith("#")]

    dsos = []
    for line in report("dso"):
        fields = line.split(None, 1)
        if len(fields) == 2 and fields[0].endswith("%"):
            dsos.append(("%.1f" % float(fields[0][:-1]), fields[1].strip()))
    # Libraries without a symbol table show addresses only: those count as one line per library.
    shares, unnamed = {}, {}
    for line in report("dso,sym"):
        match = PROFILE_LINE.match(line)
        if not match:
            continue
        percent, dso, kind, symbol = match.groups()
        if re.fullmatch(r"0x[0-9a-f]+", symbol):
            unnamed[dso] = unnamed.get(dso, 0.0) + float(percent)
            continue
        key = (dso, ("kernel: " if kind == "k" else "") + short_symbol(symbol))
        shares[key] = shares.get(key, 0.0) + float(percent)
    for dso, percent in unnamed.items():
        shares[(dso, "(code without symbols)")] = percent
    symbols = [("%.1f" % percent, dso, symbol)
               for (dso, symbol), percent in sorted(shares.items(), key=lambda item: -item[1])]
    data.unlink(missing_ok=True)
    return dsos[:limit], symbols[:limit]


# ---------------------------------------------------------------------------------------------

@dataclass
class Frame:
    path: Path
    width: int
    height: int
    compression: str
    floats: bool = False  # an RGB FLOAT position pass instead of RGBA half

    @property
    def name(self):
        return self.path.name

    @property
    def label(self):
        return "%d×%d %s%s" % (self.width, self.height, self.compression.upper(), " FLOAT" if self.floats else "")

    @property
    def pixels(self):
        return self.width * self.height


def make_frame(build, path, width, height, compression, seed, floats=False):
    generator = build / "bench" / "make_frames"
    if path.exists() and path.stat().st_mtime >= generator.stat().st_mtime:
        return
    subprocess.run([str(generator), str(path), str(width), str(height), compression, str(seed)] +
                   (["float"] if floats else []), check=True)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, required=True, help="the build folder with the benchmark programs")
    parser.add_argument("--work", type=Path, required=True, help="where frames and outputs go")
    parser.add_argument("--runs", type=int, default=5, help="measured runs per tool and frame (default 5)")
    parser.add_argument("--warmups", type=int, default=1, help="warm-up runs before them (default 1)")
    parser.add_argument("--sizes", default=",".join(SIZES), help="frame sizes, of " + ", ".join(SIZES))
    parser.add_argument("--compressions", default="zip,piz,none",
                        help="EXR compressions of the frames (but those of %s)" % ", ".join(LARGE_SIZES))
    parser.add_argument("--large-compressions", default="zip",
                        help="EXR compressions of the %s frames (default zip)" % ", ".join(LARGE_SIZES))
    parser.add_argument("--tools-sizes", default=",".join(s for s in SIZES if s not in LARGE_SIZES),
                        help="frame sizes on which the tools other than quorvel-convert, the straightforward "
                             "program and the limits run (default: all but %s)" % ", ".join(LARGE_SIZES))
    parser.add_argument("--tools-compressions", default="zip",
                        help="compressions on which the slow stand-ins (Python, oiiotool, ImageMagick) run")
    parser.add_argument("--float-sizes", default="3840x2160",
                        help="sizes of the RGB FLOAT ZIP frames (world positions, as a position pass holds "
                             "them) measured beside the half ones; empty for none (default 3840x2160)")
    parser.add_argument("--windows", type=Path, metavar="BUILD",
                        help="a Windows build (scripts/build-windows.sh) whose quorvel-convert.exe is measured "
                             "under Wine beside the Linux build (bench/run.sh builds build-windows/ and passes it "
                             "unless given --no-windows or --quick)")
    parser.add_argument("--no-windows", action="store_true", help="no Windows build (read by bench/run.sh)")
    parser.add_argument("--batch-frames", type=int, default=8, help="frames in the -j 1 / -j 2 batch; 0 skips it")
    parser.add_argument("--batch-size",
                        help="frame size of the batch (default: 3840x2160 if measured, else the largest of --sizes)")
    parser.add_argument("--profile", action=argparse.BooleanOptionalAction, default=True,
                        help="sample quorvel-convert on the 3840x2160 ZIP frame with perf and show where its time "
                             "goes (default on; --no-profile skips it)")
    parser.add_argument("--micro-repetitions", type=int, default=5,
                        help="repetitions of the exporters' micro-benchmarks; 0 skips them")
    parser.add_argument("--wait-for-idle", type=float, default=0, metavar="SECONDS",
                        help="wait up to this long for other processes to leave the cores free first")
    parser.add_argument("--quick", action="store_true",
                        help="a short try: 1920x1080 ZIP only, 3 runs, a 4-frame batch, no docs")
    parser.add_argument("--docs", type=Path, default=ROOT / "docs",
                        help="where performance.md and its plot go (default docs/)")
    parser.add_argument("--no-docs", action="store_true", help="print the table only")
    if "--quick" in sys.argv[1:]:  # its settings are defaults: options given beside it still win
        parser.set_defaults(sizes="1920x1080", compressions="zip", float_sizes="", runs=3, batch_frames=4,
                            micro_repetitions=1, no_docs=True, profile=False)
    args = parser.parse_args()
    if any(arg == "--docs" or arg.startswith("--docs=") for arg in sys.argv[1:]):
        args.no_docs = False  # asked for by name, also in a quick try
    for size in (args.sizes.split(",") + args.tools_sizes.split(",") + [args.batch_size or "1920x1080"] +
                 list(filter(None, args.float_sizes.split(",")))):
        if size not in SIZES:
            parser.error("unknown frame size %s" % size)
    for compression in (args.compressions.split(",") + args.large_compressions.split(",") +
                        args.tools_compressions.split(",")):
        if compression not in COMPRESSIONS:
            parser.error("unknown compression %s" % compression)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.windows and not (args.windows / "cli" / "quorvel-convert.exe").is_file():
        parser.error("no cli/quorvel-convert.exe in %s: build it with scripts/build-windows.sh" % args.windows)
    return args


def main():
    args = parse_arguments()
    started = time.perf_counter()
    # Asked as the run starts, just after bench/run.sh built what it measures: edits made to the
    # tree while it runs are not in the build.
    args.revision = git_revision()
    build, work = args.build.resolve(), args.work.resolve()
    (work / "frames").mkdir(parents=True, exist_ok=True)
    tools = make_tools(build, work, args.windows.resolve() if args.windows else None)
    sizes = args.sizes.split(",")
    heavy_compressions = set(args.tools_compressions.split(","))
    tools_sizes = set(args.tools_sizes.split(","))
    convert = build / "cli" / "quorvel-convert"

    frames = []
    for size in sizes:
        width, height = SIZES[size]
        for compression in (args.large_compressions if size in LARGE_SIZES else args.compressions).split(","):
            path = work / "frames" / ("frame_%s_%s.exr" % (size, compression))
            log("frame %s %s" % (size, compression))
            make_frame(build, path, width, height, compression, 1)
            frames.append(Frame(path, width, height, compression))
    for size in filter(None, args.float_sizes.split(",")):
        width, height = SIZES[size]
        path = work / "frames" / ("frame_%s_zip_float.exr" % size)
        log("frame %s zip float" % size)
        make_frame(build, path, width, height, "zip", 1, floats=True)
        frames.append(Frame(path, width, height, "zip", floats=True))
    for tool in tools:
        (work / tool.key).mkdir(exist_ok=True)

    if args.wait_for_idle > 0:
        log("other processes before the start: %.2f cores" % wait_for_free_cores(args.wait_for_idle))
    if args.windows:
        # One wineserver for every run and the prefix made, before the clock, so that no run pays
        # for them. A server already running in the prefix would make wineserver -p fail.
        (work / "wine").mkdir(exist_ok=True)
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        server = wine_command(work)[:-1] + ["wineserver"]
        subprocess.run(server + ["-k"], **quiet)
        subprocess.run(server + ["-w"], timeout=60, **quiet)
        subprocess.run(server + ["-p"], check=True, **quiet)
        subprocess.run(wine_command(work) + ["wineboot"], timeout=300, check=True, **quiet)
    monitor = LoadMonitor()
    results, computed, stages = {}, {}, {}
    for frame in frames:
        jobs, heavy_jobs = [], []
        for tool in tools:
            if not tool.everywhere and "%dx%d" % (frame.width, frame.height) not in tools_sizes:
                continue
            if tool.heavy and (frame.compression not in heavy_compressions or frame.floats):
                continue
            outdir = work / tool.key
            result = results.setdefault((frame.name, tool.key), Result())
            argv_of = (lambda t, o: lambda: t.command(frame.path, o))(tool, outdir)
            stdout_path = outdir / (frame.path.stem + tool.stdout) if tool.stdout else None
            check = ((lambda o: lambda: compare_outputs(frame.path, o, work / "quorvel"))(outdir)
                     if tool.outputs == "compare" else None)
            if frame.floats and tool.key == "quorvel_float":
                check, result.outputs = None, "full floats: not the same bytes"
            (heavy_jobs if tool.heavy else jobs).append(
                (tool.label, argv_of, stdout_path, outdir, check, result, tool.over_earlier))
        # quorvel-convert runs first: the write limit takes its output sizes, the checks its outputs.
        # The heavy tools run in rounds of their own, after the others: each of their runs writes
        # and frees gigabytes, and on a virtual machine whose balloon hands freed memory back to
        # the host, the run of a light tool that came next paid for it (a 3840×2160 ZIP write limit
        # of 0.120 s in one full run where runs without them gave 0.052 to 0.060 s).
        run_rounds(jobs, args.runs, args.warmups, monitor, frame.label)
        if heavy_jobs:
            run_rounds(heavy_jobs, args.runs, args.warmups, monitor, frame.label + ", other programs")
        for tool in tools:
            clear(work / tool.key)  # the text-only tools leave up to 0.7 GB per frame
        write = results[(frame.name, "write")].median()
        for key, read_key in (("limit_one", "read_default"), ("limit_all", "read_all")):
            read = results[(frame.name, read_key)].median()
            if read and write:
                computed[(frame.name, key)] = read + write
        read = results[(frame.name, "read_all")].median()
        if read and write:
            computed[(frame.name, "floor_all")] = max(read, write)
        log("  %s: quorvel-convert -v" % frame.label)
        stages[frame.name] = stage_line(convert, frame, work / "quorvel")

    batch_rows, batch_monitor, batch, batch_label = [], LoadMonitor(), None, ""
    if args.batch_frames > 0:
        size = args.batch_size or ("3840x2160" if "3840x2160" in sizes else max(sizes, key=lambda s: SIZES[s][0]))
        width, height = SIZES[size]
        batch_dir = work / "batch"
        batch_dir.mkdir(exist_ok=True)
        inputs = []
        for index in range(args.batch_frames):
            path = batch_dir / ("batch_%s_%02d.exr" % (size, index))
            make_frame(build, path, width, height, "zip", index + 1)
            inputs.append(str(path))
        batch = {jobs: Result() for jobs in (1, 2)}
        jobs = [("quorvel-convert -j %d" % j, (lambda j: lambda: [str(convert), "-q", "-j", str(j)] + inputs)(j),
                 None, batch_dir, None, batch[j], False) for j in (1, 2)]
        run_rounds(jobs, args.runs, args.warmups, batch_monitor, "batch of %d" % args.batch_frames)
        clear(batch_dir)
        label = batch_label = "%d × %d×%d ZIP" % (args.batch_frames, width, height)
        one = batch[1].median()
        for j in (1, 2):
            result = batch[j]
            if result.error:
                batch_rows.append((label, "quorvel-convert -j %d" % j, "failed", "—", "—", result.error))
            else:
                batch_rows.append((label, "quorvel-convert -j %d" % j, fmt_seconds(result.median()),
                                   fmt_ratio(result.median(), one), fmt_mib(result.peak_mib()),
                                   "speed-up %.2f×" % (one / result.median()) if j == 2 and one else ""))

    profile_dsos, profile_symbols, profile_note = [], [], ""
    if args.profile:
        log("profile of quorvel-convert on 3840×2160 ZIP")
        frame = next((f for f in frames if f.width == 3840 and f.compression == "zip"), None)
        if frame is None:
            path = work / "frames" / "frame_3840x2160_zip.exr"
            make_frame(build, path, 3840, 2160, "zip", 1)
            frame = Frame(path, 3840, 2160, "zip")
        try:
            profile_dsos, profile_symbols = profile(convert, frame, work / "quorvel", work)
        except (RuntimeError, OSError) as error:
            profile_note = str(error)
            log("profile failed: %s" % error)

    micro_rows = []
    if args.micro_repetitions > 0:
        log("micro-benchmarks")
        try:
            micro_rows = run_micro(build, args.micro_repetitions)
        except RuntimeError as error:
            log("micro-benchmarks failed: %s" % error)

    if args.windows:
        subprocess.run(wine_command(work)[:-1] + ["wineserver", "-k"], stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    rows = table_rows(frames, tools, results, computed)
    targets = target_rows(frames, results, computed, batch, batch_label)
    batch_header = ("batch", "tool", "median s", "× -j 1", "peak MiB", "note")
    model, cores, memory_gib = machine_description()
    cores_line = "other processes used %.2f cores on average while the tools ran (steal %.2f): %s" % (
        monitor.other_cores(), monitor.steal_cores(), "every core free" if monitor.free() else "cores NOT free")
    batch_line = ("during the batch: other processes %.2f cores (steal %.2f): %s" % (
        batch_monitor.other_cores(), batch_monitor.steal_cores(),
        "every core free" if batch_monitor.free() else "cores NOT free") if batch_rows else "")

    print()
    print(text_table(rows))
    if batch_rows:
        print()
        widths = [max(len(str(r[i])) for r in batch_rows + [batch_header]) for i in range(6)]
        for row in [batch_header] + batch_rows:
            print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    print()
    print("quorvel-convert -v, one conversion of each frame:")
    for frame in frames:
        print("  %s: %s" % (frame.label, stages.get(frame.name, "—")))
    if profile_symbols:
        print()
        print("Where quorvel-convert's time goes on 3840×2160 ZIP (perf, CPU clock, self time):")
        print(plain_table(profile_dsos, PROFILE_DSO_HEADER))
        print()
        print(plain_table(profile_symbols, PROFILE_HEADER))
    elif profile_note:
        print()
        print("profile: %s" % profile_note)
    if micro_rows:
        print()
        print(plain_table(micro_rows, MICRO_HEADER))
    print()
    print("Targets%s:" % ("" if monitor.free() and (not batch_rows or batch_monitor.free())
                          else " (judged on cores that other work shared: see below)"))
    print(plain_table(targets, TARGET_HEADER))
    print()
    print("%s, %d cores; %s" % (model, cores, cores_line))
    if batch_line:
        print(batch_line)
    print("median of %d runs after %d warm-up; the benchmark took %.1f minutes" % (
        args.runs, args.warmups, elapsed / 60))

    mismatches = [r for r in results.values() if r.outputs.startswith("DIFFERENT")]
    failures = [key for key, r in results.items() if r.error]
    if not args.no_docs:
        args.docs.mkdir(parents=True, exist_ok=True)
        have_plot = plot(args.docs / "performance.png", frames, tools, results)
        write_docs(args, rows, batch_rows, batch_header, micro_rows, have_plot, model, cores, memory_gib,
                   cores_line, batch_line, elapsed, work,
                   monitor.free() and (not batch_rows or batch_monitor.free()),
                   targets, [(f.label, stages.get(f.name, "—")) for f in frames],
                   (profile_dsos, profile_symbols, profile_note))
        log("wrote %s" % (args.docs / "performance.md"))
    if mismatches:
        log("the straightforward approach or the script wrote different outputs: see the table")
    return 1 if mismatches or failures else 0


def write_docs(args, rows, batch_rows, batch_header, micro_rows, have_plot, model, cores, memory_gib,
               cores_line, batch_line, elapsed, work, monitor_free, targets, stages, profiled):
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    parts = [
        "# Performance",
        "",
        "The latest run of `bash bench/run.sh` (see bench/README.md). Whole-process wall time, median "
        "of %d runs after %d warm-up round, every tool on the same frames in one session, round after "
        "round; peak memory is the largest resident set that `/usr/bin/time -v` saw. \"× quorvel-convert\" "
        "divides each median by quorvel-convert's on the same frame. \"same\" means text and binary "
        "byte-identical and the check image pixel-identical to quorvel-convert's outputs." % (
            args.runs, args.warmups),
        "",
        "## Machine",
        "",
        "- CPU: %s, %d cores; %.1f GiB memory" % (model, cores, memory_gib),
        "- Cores: %s" % cores_line,
    ]
    if batch_line:
        parts.append("- Batch: %s" % batch_line)
    parts += [
        "- Disk of frames and outputs: %s" % disk_description(work),
        "- System: %s %s; Python %s" % (platform.system(), platform.release(), platform.python_version()),
        "- Libraries: OpenEXR %s, libpng %s, zlib %s, OpenImageIO %s, ImageMagick %s, numpy %s" % (
            package_version("libopenexr-dev"), package_version("libpng-dev"), package_version("zlib1g-dev"),
            package_version("openimageio-tools"), package_version("imagemagick"),
            package_version("python3-numpy")),
        "- Quorvel: commit %s; run on %s; the measurements took %.1f minutes (without install and build)" % (
            args.revision, today, elapsed / 60),
        "",
        "## Targets",
        "",
        "Judged from the medians below, of this run. The floor of one conversion on all cores is the "
        "larger of OpenEXR's read alone (all cores) and writing the output bytes from memory: a "
        "conversion that overlapped the two perfectly would cost that much. On one core the two add up. "
        "Seconds per pixel compare the largest frame's median with the 3840×2160 frame's of the same "
        "compression; peak memory is the largest of its runs.",
        "",
    ]
    if not monitor_free:
        parts += ["Other work shared the cores during this run, so every time here is longer than on an idle "
                  "machine and the ratios are noisier; the two-job batch needs two free cores to show "
                  "its speed-up. Rerun on an idle machine before quoting a target.", ""]
    parts += [
        markdown_table(targets, TARGET_HEADER),
        "",
        "## Conversion of one frame",
        "",
        markdown_table(rows),
        "",
        "Frames are RGBA half with render-like content (smooth shading, lights above 1.0, sampling "
        "noise; bench/FrameContent.h), and the FLOAT frame RGB 32-bit floats of world positions, as a "
        "position pass holds them. The text-only and PNG-only tools produce one output each, in "
        "their own format, so they are not doing the same work: they show what a user would otherwise "
        "wait for. ImageMagick (Q16, not HDRI) clamps samples to 0..1 before it stretches. The limits "
        "are OpenEXR reading the frame into memory and nothing else (\"default threads\" is the library's "
        "global thread count as it starts, 0 in OpenEXR 3.1: the calling thread decodes alone; \"all "
        "cores\" sets it to the number of cores, as quorvel-convert does), and writing "
        "quorvel-convert's output byte counts from memory to the same disk; read plus write is the "
        "floor for one conversion. \"On one core\" pins quorvel-convert to a single CPU with taskset.",
    ]
    if have_plot:
        parts += ["", "![Wall time per frame size for each tool](performance.png)"]
    if batch_rows:
        parts += ["", "## Batches", "", markdown_table(batch_rows, batch_header)]
    parts += ["", "## Where the time goes", ""]
    # The reading of the figures, written by hand (bench/where-the-time-goes.md).
    notes = ROOT / "bench" / "where-the-time-goes.md"
    if notes.exists():
        parts += [notes.read_text().rstrip("\n"), ""]
    parts += ["`quorvel-convert -v` on each frame, one conversion outside the measured runs: the stages' "
              "thread-seconds, then the wall-clock moments at which each was done.", "",
              markdown_table(stages, ("frame", "quorvel-convert -v"))]
    dsos, symbols, note = profiled
    if symbols:
        parts += ["",
                  "A CPU profile of one conversion of the 3840×2160 ZIP frame on all cores: `perf record -e "
                  "cpu-clock -g` (the kernel's clock; this VM has no hardware counters), each line the share "
                  "of samples spent in the code itself (`perf report --no-children`), by library and by "
                  "symbol; `kernel:` is system time, mostly the page cache taking the writes.", "",
                  markdown_table(dsos, PROFILE_DSO_HEADER), "",
                  markdown_table([(p, d, "`%s`" % sym.replace("|", "\\|")) for p, d, sym in symbols],
                                 PROFILE_HEADER)]
    elif note:
        parts += ["", "No CPU profile: %s." % note]
    if micro_rows:
        parts += ["", "## Micro-benchmarks",
                  "",
                  "`quorvel_micro_bench` (Google Benchmark): each exporter on an in-memory 3840×2160 frame, "
                  "writing its file to a temporary folder, and the streamed conversion of a 3840×2160 ZIP file "
                  "(`RunConversion` with `streamed`, on 1 and 2 threads, all three outputs); median of %d "
                  "repetitions." % args.micro_repetitions,
                  "",
                  markdown_table(micro_rows, MICRO_HEADER)]
    (args.docs / "performance.md").write_text("\n".join(parts) + "\n")


if __name__ == "__main__":
    sys.exit(main())
