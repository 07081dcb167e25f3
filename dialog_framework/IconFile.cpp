#include "dialog_framework/IconFile.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel::dialog_framework {
namespace {

std::uint32_t Read16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Read32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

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
        if (offset > file.size() || size > file.size() - offset) return {};
        IconEntry entry;
        entry.width = e[0] ? e[0] : 256;
        entry.height = e[1] ? e[1] : 256;
        entry.bitCount = static_cast<int>(Read16(e + 6));
        entry.data = file.subspan(offset, size);
        entry.png = size >= 8 && std::equal(kPngSignature, kPngSignature + 8, entry.data.begin());
        if (!entry.png && size >= 16) entry.bitCount = static_cast<int>(Read16(&entry.data[14]));
        entries.push_back(entry);
    }
    return entries;
}

std::optional<IconImage> DecodeIconBitmap(const IconEntry& entry) {
    const auto& d = entry.data;
    if (entry.png || d.size() < 40 || Read32(&d[0]) < 40) return std::nullopt;
    const std::size_t headerSize = Read32(&d[0]);
    const int width = static_cast<int>(Read32(&d[4]));
    const int height = static_cast<int>(Read32(&d[8])) / 2;  // colour bits, then the mask
    const int bits = static_cast<int>(Read16(&d[14]));
    if (width <= 0 || height <= 0 || width > 256 || height > 256 || Read32(&d[16]) != 0) return std::nullopt;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;

    std::size_t paletteSize = 0;
    if (bits <= 8) {
        const std::size_t used = Read32(&d[32]);
        paletteSize = used ? used : (std::size_t{1} << bits);
    }
    const std::size_t colourStride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
    const std::size_t maskStride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
    const std::size_t paletteOffset = headerSize;
    const std::size_t colourOffset = paletteOffset + 4 * paletteSize;
    const std::size_t maskOffset = colourOffset + colourStride * height;
    if (d.size() < maskOffset + maskStride * height) return std::nullopt;

    IconImage image;
    image.width = width;
    image.height = height;
    image.argb.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const int row = height - 1 - y;  // bitmaps are stored bottom-up
        const unsigned char* colour = &d[colourOffset + colourStride * row];
        const unsigned char* mask = &d[maskOffset + maskStride * row];
        for (int x = 0; x < width; ++x) {
            std::uint32_t argb;
            if (bits <= 8) {
                const int perByte = 8 / bits;
                const unsigned byte = colour[x / perByte];
                const unsigned shift = 8 - bits * (x % perByte + 1);
                const unsigned index = (byte >> shift) & ((1u << bits) - 1);
                if (index >= paletteSize) return std::nullopt;
                const unsigned char* q = &d[paletteOffset + 4 * index];
                argb = 0xFF000000u | (q[2] << 16) | (q[1] << 8) | q[0];
            } else {
                const unsigned char* p = colour + x * (bits / 8);
                const std::uint32_t alpha = bits == 32 ? p[3] : 0xFF;
                argb = (alpha << 24) | (p[2] << 16) | (p[1] << 8) | p[0];
            }
            const bool transparent = (mask[x / 8] >> (7 - x % 8)) & 1;
            if (bits != 32 && transparent) argb = 0;
            image.argb[static_cast<std::size_t>(y) * width + x] = argb;
        }
    }
    return image;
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
        if (distance < bestDistance || (distance == bestDistance && entry.bitCount > best->bitCount)) best = &entry;
    }
    return best;
}

}  // namespace quorvel::dialog_framework
