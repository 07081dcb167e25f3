#!/usr/bin/env python3
"""Draws Quorvel's application icon and writes it as res/Quorvel.ico (the 13 images Windows
expects, in its order) and as PNG files for the Linux desktop (res/icons/).

The artwork: a slate-blue tile holding a colourful render (the EXR) behind a sheet of text
lines (the dump). Drawn from geometry with 4 x 4 supersampling, so every size is sharp enough;
the palette images are the same drawing matched to the standard 16- and 256-colour palettes.

Standard library only.

    python3 res/make_icon.py            # draws and writes the icon files
    python3 res/make_icon.py --check    # writes nothing; fails if a committed file differs
"""
import argparse
import colorsys
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# The icon's images in file order: (size, bits per pixel).
IMAGES = [(48, 4), (32, 4), (24, 4), (16, 4),
          (48, 8), (32, 8), (24, 8), (16, 8),
          (256, 32),
          (48, 32), (32, 32), (24, 32), (16, 32)]

DESKTOP_SIZES = [16, 24, 32, 48, 256]


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def inside_rounded(u, v, x0, y0, x1, y1, r):
    if u < x0 or u > x1 or v < y0 or v > y1:
        return False
    cx = min(max(u, x0 + r), x1 - r)
    cy = min(max(v, y0 + r), y1 - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def sample(u, v, size):
    """Colour (r, g, b, a) in 0..1 of the drawing at (u, v) in the unit square."""
    colour = None
    # The tile.
    if inside_rounded(u, v, 0.02, 0.02, 0.98, 0.98, 0.17):
        edge = not inside_rounded(u, v, 0.02 + 1.0 / size, 0.02 + 1.0 / size,
                                  0.98 - 1.0 / size, 0.98 - 1.0 / size, 0.17)
        colour = (0.08, 0.14, 0.26) if edge else mix((0.20, 0.36, 0.60), (0.10, 0.19, 0.36), v)
    else:
        return (0.0, 0.0, 0.0, 0.0)
    # The render: a frame with a hue sweep and a bright sun.
    if 0.10 <= u <= 0.64 and 0.10 <= v <= 0.56:
        if u < 0.13 or u > 0.61 or v < 0.13 or v > 0.53:
            colour = (0.95, 0.95, 0.92)
        else:
            hue = (u - 0.13) / 0.48 * 0.75
            r, g, b = colorsys.hsv_to_rgb(hue, 0.85, 1.0 - 0.45 * (v - 0.13) / 0.40)
            sun = max(0.0, 1.0 - ((u - 0.25) ** 2 + (v - 0.24) ** 2) / 0.006)
            colour = mix((r, g, b), (1.0, 0.97, 0.80), sun)
    # The sheet's shadow, then the sheet with its lines of text.
    if 0.42 <= u <= 0.91 and 0.40 <= v <= 0.91 and not (0.38 <= u <= 0.88 and 0.36 <= v <= 0.88):
        colour = mix(colour, (0.0, 0.0, 0.0), 0.45)
    if 0.38 <= u <= 0.88 and 0.36 <= v <= 0.88:
        colour = (0.97, 0.97, 0.94)
        thickness = max(0.05, 1.3 / size)
        lines = [(0.47, 0.80), (0.58, 0.72), (0.69, 0.80), (0.80, 0.64)] if size >= 24 else [(0.50, 0.80), (0.70, 0.70)]
        for top, right in lines:
            if top <= v <= top + thickness and 0.44 <= u <= right:
                colour = (0.22, 0.25, 0.30)
    return colour + (1.0,)


def draw(size):
    """RGBA bytes rows, top row first."""
    steps = 4
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(steps):
                for sx in range(steps):
                    r, g, b, a = sample((x + (sx + 0.5) / steps) / size, (y + (sy + 0.5) / steps) / size, size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = steps * steps
            alpha = acc[3] / n
            if alpha > 0:
                pixel = tuple(round(min(1.0, c / acc[3]) * 255) for c in acc[:3]) + (round(alpha * 255),)
            else:
                pixel = (0, 0, 0, 0)
            row.append(pixel)
        rows.append(row)
    return rows


VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
         (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255),
         (0, 255, 255), (255, 255, 255)]


def palette256():
    colours = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
    colours += [(v * 255 // 25, v * 255 // 25, v * 255 // 25) for v in range(1, 25)]
    colours += VGA16
    return colours


def nearest(palette, rgb, cache):
    if rgb not in cache:
        cache[rgb] = min(range(len(palette)),
                         key=lambda i: sum((palette[i][k] - rgb[k]) ** 2 for k in range(3)))
    return cache[rgb]


def png(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows, bits):
    """A device-independent bitmap as an icon stores it: header, palette, colour bits and the
    transparency mask, both bottom-up, each row padded to four bytes."""
    size = len(rows)
    palette = VGA16 if bits == 4 else palette256() if bits == 8 else []
    cache = {}
    colour_stride = (size * bits + 31) // 32 * 4
    mask_stride = (size + 31) // 32 * 4
    colour = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(colour_stride)
        bitsline = bytearray(mask_stride)
        for x, (r, g, b, a) in enumerate(row):
            transparent = a < 128
            if transparent:
                bitsline[x // 8] |= 0x80 >> (x % 8)
            if bits == 32:
                line[4 * x:4 * x + 4] = bytes((b, g, r, a))
            else:
                index = 0 if transparent else nearest(palette, (r, g, b), cache)
                if bits == 8:
                    line[x] = index
                else:
                    line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        colour += line
        mask += bitsline
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0, len(colour) + len(mask), 0, 0, 0, 0)
    quads = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + quads + bytes(colour) + bytes(mask)


def outputs():
    """Every file the script writes, by its path below res/, with its bytes."""
    drawings = {size: draw(size) for size in sorted({s for s, _ in IMAGES} | set(DESKTOP_SIZES))}
    blobs = [png(drawings[size]) if size == 256 else dib(drawings[size], bits) for size, bits in IMAGES]
    directory = struct.pack("<HHH", 0, 1, len(IMAGES))
    offset = 6 + 16 * len(IMAGES)
    for (size, bits), blob in zip(IMAGES, blobs):
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 16 if bits == 4 else 0, 0, 1, bits, len(blob), offset)
        offset += len(blob)
    files = {"Quorvel.ico": directory + b"".join(blobs)}
    for size in DESKTOP_SIZES:
        files[os.path.join("icons", "quorvel-%d.png" % size)] = png(drawings[size])
    return files


def png_content(data):
    """A PNG's chunks with the image data decompressed, so that two encodings of the same image by
    different zlib builds compare equal; None when `data` is not a well-formed PNG."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    chunks, idat, at = [], b"", 8
    while at + 12 <= len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if len(body) != length or data[at + 8 + length:at + 12 + length] != struct.pack(">I", zlib.crc32(kind + body)):
            return None
        if kind == b"IDAT":
            idat += body
        else:
            chunks.append((kind, body))
        at += 12 + length
    try:
        return chunks, zlib.decompress(idat), at == len(data)
    except zlib.error:
        return None


def ico_content(data):
    """An icon file's images: each directory entry without its size and offset, and the image,
    a PNG by its content; None when `data` is not a well-formed icon file."""
    if len(data) < 6 or data[:4] != b"\x00\x00\x01\x00":
        return None
    (count,) = struct.unpack("<H", data[4:6])
    images = []
    for i in range(count):
        entry = data[6 + 16 * i:22 + 16 * i]
        if len(entry) != 16:
            return None
        size, offset = struct.unpack("<II", entry[8:16])
        blob = data[offset:offset + size]
        if len(blob) != size:
            return None
        images.append((entry[:8], png_content(blob) if blob.startswith(b"\x89PNG") else blob))
    return images


def same_content(path, expected, actual):
    if expected == actual:
        return True
    content = ico_content if path.endswith(".ico") else png_content
    drawn = content(expected)
    return drawn is not None and drawn == content(actual)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Draws Quorvel's icon and writes res/Quorvel.ico and the desktop PNGs in res/icons/.")
    parser.add_argument("--check", action="store_true",
                        help="write nothing; exit with status 1 if any of those files differs from the drawing")
    args = parser.parse_args(argv)

    files = outputs()
    if args.check:
        differing = []
        for name, data in files.items():
            path = os.path.join(HERE, name)
            try:
                with open(path, "rb") as existing:
                    committed = existing.read()
            except OSError as error:
                differing.append("%s: %s" % (path, error.strerror))
                continue
            if not same_content(name, data, committed):
                differing.append("%s: differs from the drawing" % path)
        for line in differing:
            print("make_icon.py: " + line, file=sys.stderr)
        if differing:
            print("make_icon.py: run python3 res/make_icon.py to draw them again", file=sys.stderr)
        return 1 if differing else 0

    os.makedirs(os.path.join(HERE, "icons"), exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
