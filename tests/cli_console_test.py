#!/usr/bin/env python3
"""What the command line shows on a terminal: names and the library's words with their control
bytes escaped, the CPUs this process may use counted for -j 0, and a progress bar that fits
the terminal's width and shows the failures so far.

    QUORVEL_CONVERT=build/cli/quorvel-convert QUORVEL_MAKE_SAMPLE=build/examples/make_sample \\
        QUORVEL_MAKE_LAYERED=build/tests/make_layered python3 tests/cli_console_test.py
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

CONVERT = os.environ["QUORVEL_CONVERT"]
MAKE_SAMPLE = os.environ["QUORVEL_MAKE_SAMPLE"]
MAKE_LAYERED = os.environ["QUORVEL_MAKE_LAYERED"]

passed = failed = 0


def check(name, condition, detail=""):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print("FAILED: %s%s" % (name, ": " + repr(detail) if detail else ""), file=sys.stderr)


def run(*args, stdin=None):
    """(status, standard output, standard error) of the converter, as bytes."""
    done = subprocess.run([CONVERT, *args], input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stdout, done.stderr


def raw_controls(text):
    """The control bytes in `text` other than LF: C0, DEL and C1 (raw or in UTF-8)."""
    return re.findall(rb"[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]", text.replace(b"\xc2\xa0", b""))


def messages(work):
    # A name as a user may have made it, and the bytes of a damaged header that the library
    # quotes in its words, each holding ESC, CR, BEL, DEL and a C1 control (CSI, in UTF-8).
    nasty = b"shot\x1b[2J\r\a\x7f\xc2\x9b1m"
    shown = rb"shot\x1b[2J\r\a\x7f\xc2\x9b1m"
    name = os.path.join(work, os.fsdecode(nasty + b".exr"))
    with open(name, "wb") as file:
        file.write(b"this is not an image\n")
    # An attribute name that never ends: the library quotes its start.
    header = os.path.join(work, "header.exr")
    with open(header, "wb") as file:
        file.write(b"\x76\x2f\x31\x01\x02\x00\x00\x00" + nasty + b"x" * 300 + b"\x00" * 64)
    for what, path, expected in (("a name", name, b"quorvel-convert: " + os.path.join(work, "").encode() + shown + b".exr: "),
                                 ("a damaged header's bytes", header, b"'" + shown + b"x")):
        status, _, err = run("-v", path)
        check(what + ": the file fails", status == 1, status)
        check(what + ": no control byte reaches standard error raw", not raw_controls(err), err)
        check(what + ": shown escaped", expected in err, err)

    # A message without a control byte is left as it was; a backslash stays as it is.
    plain = os.path.join(work, "back\\slash é.exr")
    shutil.copy(name, plain)
    _, _, err = run(plain)
    check("a plain name is shown as it is",
          err.startswith(b"quorvel-convert: " + os.fsencode(plain) + b": cannot read \"" + os.fsencode(plain) + b"\": "), err)

    # Names from a file: a channel's name with ESC in the listing (the header patched in place:
    # "diffuse" and "diff\x1b[m" are as long and sort alike).
    with open(os.path.join(work, "layers.exr"), "rb") as file:
        data = file.read()
    layered = os.path.join(work, "esc\naped.exr")  # and the file's own name on one line
    with open(layered, "wb") as file:
        file.write(data.replace(b"diffuse.", b"diff\x1b[m."))
    status, out, err = run("--list", layered)
    check("--list: the file's name with an LF is on one line",
          out.startswith(os.path.join(work, "esc\\naped.exr: 1 part\n").encode()), out)
    check("--list: a channel's name with ESC is listed", status == 0 and b"diff\\x1b[m.B half" in out, out + err)
    check("--list: no control byte in the listing but its line ends", not raw_controls(out), out)

    # A list written on Windows: CR LF ends a line; a CR elsewhere is part of a name and shown
    # escaped.
    shot = os.path.join(work, "shot.exr")
    listed = os.path.join(work, "list.txt")
    with open(listed, "wb") as file:
        file.write(shot.encode() + b"\r\n" + os.path.join(work, "mis\rsing.exr").encode() + b"\r\n")
    status, _, err = run("-j", "1", "--files-from", listed)
    check("a CR LF list: its names are found", os.path.exists(shot[:-4] + "_txt.txt"), err)
    check("a CR LF list: the missing name is the only failure", status == 1 and err.count(b"\n") == 1, err)
    check("a CR LF list: a CR inside a name is shown escaped",
          b"mis\\rsing.exr: " in err and not raw_controls(err), err)


def processors(work):
    shot = os.path.join(work, "shot.exr")
    for cpus in ("0", "0,1"):
        nproc = subprocess.run(["taskset", "-c", cpus, "nproc"], capture_output=True, text=True)
        if nproc.returncode != 0:
            continue  # no such CPU here
        allowed = int(nproc.stdout)
        done = subprocess.run(["taskset", "-c", cpus, CONVERT, "-v", "-j", "0", shot],
                              capture_output=True, text=True, timeout=60)
        check("-j 0 under taskset -c %s: the CPUs it may use" % cpus,
              done.stderr.startswith("Threads: %d of %d cores: " % (allowed, allowed)), done.stderr)


def set_columns(terminal, columns):
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def read_terminal(master, deadline, until=None):
    """What the terminal's master shows until `until` is in it (the bytes so far; None: all, to
    the end) or the deadline passes."""
    output = b""
    while time.monotonic() < deadline and (until is None or until not in output):
        ready, _, _ = select.select([master], [], [], deadline - time.monotonic())
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the terminal's last writer has closed it
            break
        if not chunk:
            break
        output += chunk
    return output


def on_terminal(columns, args, resized_to=None):
    """What the converter writes to a terminal of `columns` columns, and its status. With
    `resized_to`, the converter is stopped after its first bar, the terminal resized, and the
    converter let go on: what it wrote before and after the resize are given apart."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # the bytes as written: no LF turned into CR LF
    set_columns(slave, columns)
    child = subprocess.Popen([CONVERT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    deadline = time.monotonic() + 60
    before = b""
    stopped = None
    if resized_to:
        before = read_terminal(master, deadline, until=b"/")
        child.send_signal(signal.SIGSTOP)
        _, state = os.waitpid(child.pid, os.WUNTRACED)  # a stopped process writes nothing
        stopped = os.WIFSTOPPED(state)
        if stopped:
            before += read_terminal(master, min(deadline, time.monotonic() + 0.5), until=b"never")
            set_columns(master, resized_to)
            child.send_signal(signal.SIGCONT)
    output = read_terminal(master, deadline)
    os.close(master)
    try:
        status = child.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        child.kill()
        status = child.wait()
    if resized_to:
        return status, before, output, stopped
    return status, output


def bars_of(output):
    """The progress bars drawn: each redraw starts with CR; clearing the line for a message is
    CR ESC [ K."""
    return [piece.split(b"\n")[0] for piece in output.split(b"\r")[1:] if not piece.startswith(b"\x1b[K")]


def progress(work):
    shot, missing = os.path.join(work, "shot.exr"), os.path.join(work, "missing.exr")
    inputs = [shot, missing, shot[:-4] + "-2.exr", shot[:-4] + "-3.exr"]
    for copy in inputs[2:]:
        shutil.copy(shot, copy)
    for columns in (120, 30, 12, 3):
        status, output = on_terminal(columns, ["-j", "1", *inputs])
        check("%d columns: the batch ends with its failure" % columns, status == 1, status)
        bars = bars_of(output)
        check("%d columns: the bar is drawn for each file" % columns, len(bars) >= len(inputs), output)
        check("%d columns: no redraw reaches the last column" % columns,
              all(len(bar) < columns for bar in bars), [bar for bar in bars if len(bar) >= columns])
        if columns >= 30:
            check("%d columns: the last bar shows the count and the failure" % columns,
                  bars[-1:] and bars[-1].endswith(b"] 4/4, 1 failed"), bars[-1:])
            after = [bar for bar in bars if not bar.endswith(b"] 0/4") and not bar.endswith(b"] 1/4")]
            check("%d columns: the failure is shown from when it happened" % columns,
                  after and all(bar.endswith(b", 1 failed") for bar in after), bars)
        if columns >= 60:
            check("%d columns: the bar is 40 wide" % columns, bars and re.match(rb"^\[[#.]{40}\] ", bars[-1]), bars[-1:])

    # A terminal made narrower during a batch: the bars drawn from then on fit it. The batch is
    # long enough (many files) that it is stopped before its end.
    many = []
    for i in range(120):
        many.append(os.path.join(work, "many", "f%03d.exr" % i))
    os.makedirs(os.path.join(work, "many"))
    for name in many:
        shutil.copy(shot, name)
    status, before, after, stopped = on_terminal(120, ["-j", "1", "-o", os.path.join(work, "many"), *many], resized_to=30)
    check("resized: the batch was stopped part way and went on", stopped and status == 0, (stopped, status))
    check("resized: before, the bars were 40 wide", bars_of(before) and all(re.match(rb"^\[[#.]{40}\] ", bar) for bar in bars_of(before)), before[-200:])
    check("resized: after, every bar fits the new width", bars_of(after) and all(len(bar) < 30 for bar in bars_of(after)), bars_of(after)[:3])


def main():
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([MAKE_SAMPLE, os.path.join(work, "shot.exr")], check=True, capture_output=True)
        subprocess.run([MAKE_LAYERED, work], check=True, capture_output=True)
        messages(work)
        if shutil.which("taskset"):
            processors(work)
        progress(work)
    print("cli_console: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
