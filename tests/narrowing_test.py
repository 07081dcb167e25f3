#!/usr/bin/env python3
"""What docs/formats.md says a float or uint sample becomes when it is narrowed to half: every row
of its table ("| stored | type | written |") is written into a one-line file with OpenEXR's own
writer (its C core, through ctypes: R, G and B all holding the row's value), converted, and the
text's line for that pixel compared with the row. The table must show the edges of half's range,
both signs, so that a wrong threshold in the docs cannot go unnoticed.

    QUORVEL_CONVERT=build/cli/quorvel-convert QUORVEL_OPENEXR_CORE=libOpenEXRCore-3_1.so.30 \\
        python3 tests/narrowing_test.py docs/formats.md
"""
import ctypes
import os
import re
import struct
import subprocess
import sys
import tempfile

# The values around half's largest value, 65504, that the table must show as float rows.
EDGES = {65504.0, 65505.0, 65519.0, 65520.0, -65504.0, -65505.0, -65519.0, -65520.0}

# OpenEXR's C core: exr_pixel_type_t, exr_storage_t, exr_compression_t, exr_default_write_mode_t.
PIXEL_TYPES = {"uint": (0, "I"), "float": (2, "f")}
SCANLINE, NO_COMPRESSION, WRITE_FILE_DIRECTLY, PERCEPTUALLY_LINEAR = 0, 0, 0, 1

passed = failed = 0


def check(name, condition, detail=""):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print("FAILED: %s%s" % (name, ": " + detail if detail else ""), file=sys.stderr)


def table_rows(markdown):
    """(stored, type, written) of each row of the table whose header is | stored | type | written |."""
    rows, inside = [], False
    for line in markdown.splitlines():
        cells = [cell.strip().strip("`") for cell in line.strip().strip("|").split("|")]
        if not line.strip().startswith("|"):
            inside = False
        elif cells == ["stored", "type", "written"]:
            inside = True
        elif inside and len(cells) == 3 and not set(cells[0]) <= set("-:"):
            rows.append(tuple(cells))
    return rows


def write_exr(core, path, pixel_type, values):
    """A width × 1 scan-line file, uncompressed, whose channels B, G and R each hold `values`."""
    def call(function, *args):
        result = getattr(core, function)(*args)
        if result != 0:
            raise RuntimeError("%s failed with %d" % (function, result))

    code, pack = PIXEL_TYPES[pixel_type]
    context, part = ctypes.c_void_p(), ctypes.c_int()
    call("exr_start_write", ctypes.byref(context), path.encode(), WRITE_FILE_DIRECTLY, None)
    call("exr_add_part", context, b"", SCANLINE, ctypes.byref(part))
    call("exr_initialize_required_attr_simple", context, part, len(values), 1, NO_COMPRESSION)
    for name in (b"B", b"G", b"R"):  # the order the chunk holds them in: by name
        call("exr_add_channel", context, part, name, code, PERCEPTUALLY_LINEAR, 1, 1)
    call("exr_write_header", context)
    line = struct.pack("<%d%s" % (len(values), pack), *values) * 3
    call("exr_write_scanline_chunk", context, part, 0, line, ctypes.c_uint64(len(line)))
    call("exr_finish", ctypes.byref(context))


def main():
    convert = os.environ["QUORVEL_CONVERT"]
    core = ctypes.CDLL(os.environ.get("QUORVEL_OPENEXR_CORE", "libOpenEXRCore-3_1.so.30"))
    with open(sys.argv[1], encoding="utf-8") as f:
        rows = table_rows(f.read())
    check("the table of narrowed values is there", len(rows) > 0)
    check("every row's type is float or uint", all(row[1] in PIXEL_TYPES for row in rows), repr(rows))
    shown = {float(row[0]) for row in rows if row[1] == "float"}
    check("the table shows the edges of half's range", EDGES <= shown, "missing %s" % sorted(EDGES - shown))

    with tempfile.TemporaryDirectory() as work:
        for pixel_type, (_, pack) in PIXEL_TYPES.items():
            cases = [row for row in rows if row[1] == pixel_type]
            if not cases:
                continue
            values = [float(row[0]) if pack == "f" else int(row[0]) for row in cases]
            path = os.path.join(work, pixel_type + ".exr")
            write_exr(core, path, pixel_type, values)
            result = subprocess.run([convert, "-q", path], capture_output=True, timeout=60)
            check("%s file converts" % pixel_type, result.returncode == 0, result.stderr.decode(errors="replace"))
            with open(os.path.join(work, pixel_type + "_txt.txt"), "rb") as f:
                lines = f.read().decode().split("\r\n")
            check("%s file's size line, a line a pixel" % pixel_type,
                  lines[0] == "%d;1" % len(cases) and len(lines) == len(cases) + 2, lines[0])
            for (stored, _, written), got in zip(cases, lines[1:]):
                check("%s %s becomes %s" % (pixel_type, stored, written), got == ";".join([written] * 3), got)

    print("narrowing: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
