#!/usr/bin/env python3
"""res/make_icon.py: the committed icon files are what it draws; --check writes nothing and
names each file whose image differs (but not one that is only compressed differently); --help
and an unknown argument write nothing.

    python3 tests/icon_test.py SOURCE_DIR
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

FILES = ["Quorvel.ico"] + [os.path.join("icons", "quorvel-%d.png" % size) for size in (16, 24, 32, 48, 256)]
TIME_LIMIT = 100  # seconds for one run of the script; drawing every size takes about ten

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(script, *args):
    return subprocess.run([sys.executable, script, *args], capture_output=True, text=True, timeout=TIME_LIMIT)


def snapshot(folder):
    """Every file below `folder` with its modification time and digest."""
    seen = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                seen[os.path.relpath(path, folder)] = (os.stat(path).st_mtime_ns, hashlib.sha256(f.read()).hexdigest())
    return seen


def recompressed(png):
    """The same PNG with its image data deflated at another level: other bytes, the same image."""
    chunks, at = [], 8
    while at < len(png):
        (length,) = struct.unpack(">I", png[at:at + 4])
        chunks.append((png[at + 4:at + 8], png[at + 8:at + 8 + length]))
        at += 12 + length
    idat = zlib.compress(zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT")), 1)
    out = png[:8]
    for kind, body in chunks:
        if kind == b"IDAT":
            if idat is None:
                continue
            body, idat = idat, None
        out += struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return out


def main():
    source = sys.argv[1]
    committed = os.path.join(source, "res", "make_icon.py")

    # The committed files are what the script draws.
    result = run(committed, "--check")
    check(result.returncode == 0, "--check on the committed files: status %d\n%s" % (result.returncode, result.stderr))

    with tempfile.TemporaryDirectory(prefix="quorvel-icon-test-") as scratch:
        script = os.path.join(scratch, "make_icon.py")
        shutil.copy(committed, script)
        os.makedirs(os.path.join(scratch, "icons"))
        for name in FILES:
            shutil.copy(os.path.join(source, "res", name), os.path.join(scratch, name))

        # In the copy: one sample of the .ico's 16-pixel 32-bit image changed (the last colour byte,
        # just before the 16 rows of 4 mask bytes), the 48-pixel PNG deflated anew with the same
        # pixels, and the 24-pixel PNG missing.
        ico_path = os.path.join(scratch, "Quorvel.ico")
        with open(ico_path, "rb") as f:
            ico = bytearray(f.read())
        (count,) = struct.unpack("<H", ico[4:6])
        size, bits, length, offset = struct.unpack("<B3x2xHII", ico[6 + 16 * (count - 1):22 + 16 * (count - 1)])
        check((size, bits) == (16, 32), "the .ico's last image is %d px at %d bits, not 16 px at 32" % (size, bits))
        ico[offset + length - 16 * 4 - 1] ^= 0x01  # the top right pixel's alpha
        with open(ico_path, "wb") as f:
            f.write(ico)
        png_path = os.path.join(scratch, "icons", "quorvel-48.png")
        with open(png_path, "rb") as f:
            png = f.read()
        other = recompressed(png)
        check(other != png, "the re-deflated PNG has the same bytes")
        with open(png_path, "wb") as f:
            f.write(other)
        os.remove(os.path.join(scratch, "icons", "quorvel-24.png"))

        before = snapshot(scratch)
        result = run(script, "--check")
        check(snapshot(scratch) == before, "--check changed files")
        check(result.returncode == 1, "--check on a changed icon: status %d, not 1" % result.returncode)
        named = {name for name in FILES if os.path.join(scratch, name) + ":" in result.stderr}
        check(named == {"Quorvel.ico", os.path.join("icons", "quorvel-24.png")},
              "--check named %s, not the changed .ico and the missing PNG:\n%s" % (sorted(named), result.stderr))

        for args, status in ((["--help"], 0), (["-h"], 0), (["--bogus"], 2), (["extra"], 2), (["--check", "x"], 2)):
            result = run(script, *args)
            check(result.returncode == status, "%s: status %d, not %d" % (args, result.returncode, status))
            check(snapshot(scratch) == before, "%s wrote files" % args)
            if status == 0:
                check(result.stdout.startswith("usage: make_icon.py"), "%s printed no usage: %r" % (args, result.stdout))
            else:
                check("unrecognized arguments" in result.stderr, "%s: %r" % (args, result.stderr))

    for failure in failures:
        print("FAIL: " + failure)
    print("icon_test: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
