// A Windows .ico file's directory, and the image Windows would take from it. The images
// themselves are decoded by Qt's own ICO reader (qt/QtServices.cpp); what it cannot give is the
// depth of each image as Windows chooses by it: Qt takes that from the directory, where a 4-bit
// and an 8-bit bitmap both read as 8-bit images, and this reads it from the bitmap's own header.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::dialog_framework {

struct IconEntry {
    int width = 0;  // 256 for the directory's 0
    int height = 0;
    int bitCount = 0;  // bits per pixel of the image itself (a PNG entry: its directory value)
    bool png = false;  // stored as a PNG file rather than a device-independent bitmap
    std::span<const unsigned char> data;
};

// The directory in file order; empty when the bytes are not an icon file or an entry points
// outside them.
std::vector<IconEntry> ReadIconDirectory(std::span<const unsigned char> file);

// The entry Windows would pick for a square of `size` pixels: the closest size, and among
// those the deepest colour.
const IconEntry* BestIconEntry(const std::vector<IconEntry>& entries, int size);

}  // namespace quorvel::dialog_framework
