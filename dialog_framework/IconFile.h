// Reading a Windows .ico file: its directory, and each image decoded to 32-bit ARGB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::dialog_framework {

struct IconEntry {
    int width = 0;     // 256 for the directory's 0
    int height = 0;
    int bitCount = 0;  // bits per pixel of the image itself (a PNG entry: its directory value)
    bool png = false;  // stored as a PNG file rather than a device-independent bitmap
    std::span<const unsigned char> data;
};

// The directory in file order; empty when the bytes are not an icon file or an entry points
// outside them.
std::vector<IconEntry> ReadIconDirectory(std::span<const unsigned char> file);

struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;  // row 0 at the top, 0xAARRGGBB, not premultiplied
};

// Decodes a bitmap entry of 1, 4, 8, 24 or 32 bits per pixel with its transparency mask
// (32-bit images keep their own alpha). PNG entries are the caller's to decode.
std::optional<IconImage> DecodeIconBitmap(const IconEntry& entry);

// The entry Windows would pick for a square of `size` pixels: the closest size, and among
// those the deepest colour.
const IconEntry* BestIconEntry(const std::vector<IconEntry>& entries, int size);

}  // namespace quorvel::dialog_framework
