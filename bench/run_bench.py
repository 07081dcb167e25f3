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
import resource
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SIZES = {"1920x1080": (1920, 1080), "3840x2160": (3840, 2160)}
COMPRESSIONS = ("zip", "piz", "none")
# Other processes may use this much of the machine, on average in cores, and the cores still count
# as free: the kernel's own writeback of our outputs and the odd daemon wake-up.
FREE_CORES_TOLERANCE = 0.15


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The machine's load, so that the table can say whether both cores were free.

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
    stdout: str = ""     # the suffix of the file that takes its standard output, if it writes there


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


def make_tools(build, work):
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

    def write_floor(frame, outdir):
        sizes = reference_sizes(work, frame)
        return [str(binary / "write_only"), str(outdir / (frame.stem + "_out"))] + [str(s) for s in sizes]

    return [
        Tool("quorvel", "quorvel-convert", quorvel, "reference"),
        Tool("quorvel_one_core", "quorvel-convert on one core (taskset -c 0)", quorvel_one_core, "compare"),
        Tool("straightforward", "straightforward (sprintf, stream writes, libpng defaults)",
             lambda f, o: [str(binary / "straightforward_convert"), str(f), base_of(f, o)], "compare"),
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
             lambda f, o: [str(binary / "exr_read_only"), str(f), "default"], "no outputs"),
        Tool("read_all", "limit: OpenEXR read, all cores",
             lambda f, o: [str(binary / "exr_read_only"), str(f), "all"], "no outputs"),
        Tool("write", "limit: writing the output bytes from memory", write_floor, "same sizes"),
    ]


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


def run_rounds(jobs, runs, warmups, monitor, what):
    """jobs: list of (name, argv maker, stdout path, outdir, output check, result). Runs every job
    once per round, the order rotated from round to round; the first job of the list runs first in
    the first round. A job's outputs are checked once, after its first run."""
    for round_index in range(warmups + runs):
        measured = round_index >= warmups
        log("  %s: %s %d/%d" % (what, "run" if measured else "warm-up",
                                round_index - warmups + 1 if measured else round_index + 1,
                                runs if measured else warmups))
        shift = round_index % len(jobs)
        for name, make_argv, stdout_path, outdir, check, result in jobs[shift:] + jobs[:shift]:
            if result.error:
                continue
            clear(outdir)
            try:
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
                           ("limit_all", "limit: read (all cores) + write, summed")):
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
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return revision + (" with uncommitted changes" if dirty else "")
    except OSError:
        return "unknown"


def plot(path, frames, tools, results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    zip_frames = sorted((f for f in frames if f.compression == "zip"), key=lambda f: f.pixels)
    if len(zip_frames) < 1:
        return False
    figure, axes = plt.subplots(figsize=(11, 5.5))
    for tool in tools:
        points = [(f.pixels / 1e6, results[(f.name, tool.key)].median()) for f in zip_frames
                  if (f.name, tool.key) in results and results[(f.name, tool.key)].median()]
        if not points:
            continue
        xs, ys = zip(*points)
        style = "-o" if tool.key == "quorvel" else ("--s" if tool.key.startswith(("read", "write")) else "-^")
        axes.plot(xs, ys, style, label=tool.label, linewidth=2.5 if tool.key == "quorvel" else 1.2)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xticks([f.pixels / 1e6 for f in zip_frames])
    axes.set_xticklabels(["%d × %d" % (f.width, f.height) for f in zip_frames])
    axes.minorticks_off()
    axes.set_xlabel("frame size (RGBA half, ZIP)")
    axes.set_ylabel("wall time per frame, median (s)")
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
        name = entry["run_name"].split("/")[0].removeprefix("BM_")
        rows.append((name, "%.1f" % entry["real_time"], "%.0f" % (entry["bytes_per_second"] / 2**20),
                     "%.0f" % (entry["items_per_second"] / 1e6)))
    return rows


# ---------------------------------------------------------------------------------------------

@dataclass
class Frame:
    path: Path
    width: int
    height: int
    compression: str

    @property
    def name(self):
        return self.path.name

    @property
    def label(self):
        return "%d×%d %s" % (self.width, self.height, self.compression.upper())

    @property
    def pixels(self):
        return self.width * self.height


def make_frame(build, path, width, height, compression, seed):
    generator = build / "bench" / "make_frames"
    if path.exists() and path.stat().st_mtime >= generator.stat().st_mtime:
        return
    subprocess.run([str(generator), str(path), str(width), str(height), compression, str(seed)], check=True)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, required=True, help="the build folder with the benchmark programs")
    parser.add_argument("--work", type=Path, required=True, help="where frames and outputs go")
    parser.add_argument("--runs", type=int, default=5, help="measured runs per tool and frame (default 5)")
    parser.add_argument("--warmups", type=int, default=1, help="warm-up runs before them (default 1)")
    parser.add_argument("--sizes", default="1920x1080,3840x2160", help="frame sizes, of " + ", ".join(SIZES))
    parser.add_argument("--compressions", default="zip,piz,none", help="EXR compressions of the frames")
    parser.add_argument("--tools-compressions", default="zip",
                        help="compressions on which the slow stand-ins (Python, oiiotool, ImageMagick) run")
    parser.add_argument("--batch-frames", type=int, default=8, help="frames in the -j 1 / -j 2 batch; 0 skips it")
    parser.add_argument("--batch-size", help="frame size of the batch (default: the largest of --sizes)")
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
        parser.set_defaults(sizes="1920x1080", compressions="zip", runs=3, batch_frames=4,
                            micro_repetitions=1, no_docs=True)
    args = parser.parse_args()
    if any(arg == "--docs" or arg.startswith("--docs=") for arg in sys.argv[1:]):
        args.no_docs = False  # asked for by name, also in a quick try
    for size in args.sizes.split(","):
        if size not in SIZES:
            parser.error("unknown frame size %s" % size)
    for compression in args.compressions.split(",") + args.tools_compressions.split(","):
        if compression not in COMPRESSIONS:
            parser.error("unknown compression %s" % compression)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    return args


def main():
    args = parse_arguments()
    started = time.perf_counter()
    build, work = args.build.resolve(), args.work.resolve()
    (work / "frames").mkdir(parents=True, exist_ok=True)
    tools = make_tools(build, work)
    sizes = args.sizes.split(",")
    heavy_compressions = set(args.tools_compressions.split(","))

    frames = []
    for size in sizes:
        width, height = SIZES[size]
        for compression in args.compressions.split(","):
            path = work / "frames" / ("frame_%s_%s.exr" % (size, compression))
            log("frame %s %s" % (size, compression))
            make_frame(build, path, width, height, compression, 1)
            frames.append(Frame(path, width, height, compression))
    for tool in tools:
        (work / tool.key).mkdir(exist_ok=True)

    if args.wait_for_idle > 0:
        log("other processes before the start: %.2f cores" % wait_for_free_cores(args.wait_for_idle))
    monitor = LoadMonitor()
    results, computed = {}, {}
    for frame in frames:
        jobs = []
        for tool in tools:
            if tool.heavy and frame.compression not in heavy_compressions:
                continue
            outdir = work / tool.key
            result = results.setdefault((frame.name, tool.key), Result())
            argv_of = (lambda t, o: lambda: t.command(frame.path, o))(tool, outdir)
            stdout_path = outdir / (frame.path.stem + tool.stdout) if tool.stdout else None
            check = ((lambda o: lambda: compare_outputs(frame.path, o, work / "quorvel"))(outdir)
                     if tool.outputs == "compare" else None)
            jobs.append((tool.label, argv_of, stdout_path, outdir, check, result))
        # quorvel-convert runs first: the write limit takes its output sizes, the checks its outputs.
        run_rounds(jobs, args.runs, args.warmups, monitor, frame.label)
        for tool in tools:
            clear(work / tool.key)  # the text-only tools leave up to 0.7 GB per frame
        write = results[(frame.name, "write")].median()
        for key, read_key in (("limit_one", "read_default"), ("limit_all", "read_all")):
            read = results[(frame.name, read_key)].median()
            if read and write:
                computed[(frame.name, key)] = read + write

    batch_rows, batch_monitor = [], LoadMonitor()
    if args.batch_frames > 0:
        size = args.batch_size or max(sizes, key=lambda s: SIZES[s][0])
        width, height = SIZES[size]
        batch_dir = work / "batch"
        batch_dir.mkdir(exist_ok=True)
        inputs = []
        for index in range(args.batch_frames):
            path = batch_dir / ("batch_%s_%02d.exr" % (size, index))
            make_frame(build, path, width, height, "zip", index + 1)
            inputs.append(str(path))
        batch = {jobs: Result() for jobs in (1, 2)}
        convert = str(build / "cli" / "quorvel-convert")
        jobs = [("quorvel-convert -j %d" % j, (lambda j: lambda: [convert, "-q", "-j", str(j)] + inputs)(j),
                 None, batch_dir, None, batch[j]) for j in (1, 2)]
        run_rounds(jobs, args.runs, args.warmups, batch_monitor, "batch of %d" % args.batch_frames)
        clear(batch_dir)
        label = "%d × %d×%d ZIP" % (args.batch_frames, width, height)
        one = batch[1].median()
        for j in (1, 2):
            result = batch[j]
            if result.error:
                batch_rows.append((label, "quorvel-convert -j %d" % j, "failed", "—", "—", result.error))
            else:
                batch_rows.append((label, "quorvel-convert -j %d" % j, fmt_seconds(result.median()),
                                   fmt_ratio(result.median(), one), fmt_mib(result.peak_mib()),
                                   "speed-up %.2f×" % (one / result.median()) if j == 2 and one else ""))

    micro_rows = []
    if args.micro_repetitions > 0:
        log("micro-benchmarks")
        try:
            micro_rows = run_micro(build, args.micro_repetitions)
        except RuntimeError as error:
            log("micro-benchmarks failed: %s" % error)

    elapsed = time.perf_counter() - started
    rows = table_rows(frames, tools, results, computed)
    batch_header = ("batch", "tool", "median s", "× -j 1", "peak MiB", "note")
    model, cores, memory_gib = machine_description()
    cores_line = "other processes used %.2f cores on average while the tools ran (steal %.2f): %s" % (
        monitor.other_cores(), monitor.steal_cores(), "both cores free" if monitor.free() else "cores NOT free")
    batch_line = ("during the batch: other processes %.2f cores (steal %.2f): %s" % (
        batch_monitor.other_cores(), batch_monitor.steal_cores(),
        "both cores free" if batch_monitor.free() else "cores NOT free") if batch_rows else "")

    print()
    print(text_table(rows))
    if batch_rows:
        print()
        widths = [max(len(str(r[i])) for r in batch_rows + [batch_header]) for i in range(6)]
        for row in [batch_header] + batch_rows:
            print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    if micro_rows:
        print()
        for row in [("exporter (3840×2160, in memory)", "median ms", "MiB/s written", "Mpixel/s")] + micro_rows:
            print("  ".join(str(c).ljust(32 if i == 0 else 14) for i, c in enumerate(row)))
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
                   monitor.free() and (not batch_rows or batch_monitor.free()))
        log("wrote %s" % (args.docs / "performance.md"))
    if mismatches:
        log("the straightforward approach or the script wrote different outputs: see the table")
    return 1 if mismatches or failures else 0


def write_docs(args, rows, batch_rows, batch_header, micro_rows, have_plot, model, cores, memory_gib,
               cores_line, batch_line, elapsed, work, monitor_free):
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
            git_revision(), today, elapsed / 60),
        "",
        "## Conversion of one frame",
        "",
    ]
    if not monitor_free:
        parts += ["Other work shared the cores during this run, so every time here is longer than on an idle "
                  "machine and the ratios are noisier; the two-job batch needs both cores free to show "
                  "its speed-up. Rerun on an idle machine before quoting a target.", ""]
    parts += [
        markdown_table(rows),
        "",
        "Frames are RGBA half with render-like content (smooth shading, lights above 1.0, sampling "
        "noise; bench/FrameContent.h). The text-only and PNG-only tools produce one output each, in "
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
    if micro_rows:
        parts += ["", "## Exporters alone",
                  "",
                  "`quorvel_micro_bench` (Google Benchmark), each exporter on an in-memory 3840×2160 frame, "
                  "writing its file to a temporary folder; median of %d repetitions." % args.micro_repetitions,
                  "",
                  markdown_table(micro_rows, ("exporter", "median ms", "MiB/s written", "Mpixel/s"))]
    (args.docs / "performance.md").write_text("\n".join(parts) + "\n")


if __name__ == "__main__":
    sys.exit(main())
