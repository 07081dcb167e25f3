"""The three outputs as a short script with OpenImageIO and numpy would write them.

    oiio_numpy_convert.py INPUT.exr BASE

writes BASE_txt.txt, BASE_bin.bytes and BASE_checkimage.png: the script a user reaches for
instead of the converter, written plainly with each library's usual calls.
"""
import sys

import numpy as np
import OpenImageIO as oiio


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: oiio_numpy_convert.py INPUT.exr BASE")
    source, base = sys.argv[1], sys.argv[2]
    image = oiio.ImageInput.open(source)
    if image is None:
        sys.exit("oiio_numpy_convert: " + oiio.geterror())
    image_spec = image.spec()
    pixels = image.read_image(0, 0, 0, 3, "float")  # height × width × 3 float32, r g b
    image.close()
    height, width = image_spec.height, image_spec.width
    rgb = pixels.reshape(-1, 3)

    with open(base + "_txt.txt", "wb") as text:
        text.write(b"%d;%d\r\n" % (width, height))
        np.savetxt(text, rgb, fmt="%f", delimiter=";", newline="\r\n")

    with open(base + "_bin.bytes", "wb") as binary:
        np.array([width, height], dtype="<i4").tofile(binary)
        rgb.astype("<f4").tofile(binary)

    low = pixels.min(axis=(0, 1))
    high = pixels.max(axis=(0, 1))
    with np.errstate(divide="ignore", invalid="ignore"):
        stretched = (pixels - low) / (high - low) * np.float32(255)
    stretched = np.nan_to_num(stretched, nan=0.0, posinf=0.0, neginf=0.0)
    check = stretched.astype(np.uint8)
    out = oiio.ImageOutput.create(base + "_checkimage.png")
    out.open(base + "_checkimage.png", oiio.ImageSpec(width, height, 3, "uint8"))
    out.write_image(check)
    out.close()


if __name__ == "__main__":
    main()
