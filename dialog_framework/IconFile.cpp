/*
 * Bounds-checks an icon file's directory and picks one image from it. ReadIconDirectory copies no
 * image bytes: its entries view the caller's buffer, which must outlive them. BestIconEntry
 * returns a pointer into the vector, so subtraction gives the image's index.
 */
#include "dialog_framework/IconFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace quorvel::dialog_framework {
namespace {

std::uint32_t Read16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Read32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

std::vector<IconEntry> ReadIconDirectory(std::span<const unsigned char> file) {
    if (file.size() < 6 || Read16(&file[0]) != 0 || Read16(&file[2]) != 1) return {};
    const std::size_t count = Read16(&file[4]);
    if (file.size() < 6 + 16 * count) return {};
    std::vector<IconEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = &file[6 + 16 * i];
        const std::size_t size = Read32(e + 8);
        const std::size_t offset = Read32(e + 12);
        // Testing offset first keeps the subtraction from wrapping, as offset + size could with a
        // 32-bit size_t.
        if (offset > file.size() || size > file.size() - offset) return {};
        IconEntry entry;
        entry.width = e[0] ? e[0] : 256;
        entry.height = e[1] ? e[1] : 256;
        entry.bitCount = static_cast<int>(Read16(e + 6));
        entry.data = file.subspan(offset, size);
        entry.png = size >= 8 && std::equal(kPngSignature, kPngSignature + 8, entry.data.begin());
        // Offset 14 is the bit count in a BITMAPINFOHEADER; shorter data keeps the directory's
        // value.
        if (!entry.png && size >= 16) entry.bitCount = static_cast<int>(Read16(&entry.data[14]));
        entries.push_back(entry);
    }
    return entries;
}

const IconEntry* BestIconEntry(const std::vector<IconEntry>& entries, int size) {
    const IconEntry* best = nullptr;
    for (const IconEntry& entry : entries) {
        if (!best) {
            best = &entry;
            continue;
        }
        const int distance = std::abs(entry.width - size);
        const int bestDistance = std::abs(best->width - size);
        // Only widths are compared: for 32, widths 16 and 48 are both 16 away, so depth decides. A
        // full tie keeps the earlier entry.
        if (distance < bestDistance || (distance == bestDistance && entry.bitCount > best->bitCount)) best = &entry;
    }
    return best;
}

}  // namespace quorvel::dialog_framework
