/*
 * Writes an image as raw binary: width and height as 32-bit little-endian integers, then 12 bytes
 * a pixel for red, green and blue, alpha left out. The chunked exporter writes the header when it
 * is made, then hands each span to the half or the float packer, whose returned end pointer tells
 * it how many bytes were produced.
 */
#include "conversion/write/Exporters.h"

#include "conversion/write/ChunkedWriter.h"
#include "conversion/HalfTables.h"
#include "os/OutputFile.h"

#include <bit>
#include <cstring>

namespace quorvel {

namespace {

constexpr std::size_t kPixelBytes = 12;

void PutInt32LittleEndian(std::uint8_t* out, std::int32_t value) {
    const auto word = static_cast<std::uint32_t>(value);
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    out[2] = static_cast<std::uint8_t>(word >> 16);
    out[3] = static_cast<std::uint8_t>(word >> 24);
}

// Widens before multiplying: 50000 × 50000 is 2,500,000,000, which a signed 32-bit product could
// not hold.
std::uint64_t PixelCount(std::int32_t width, std::int32_t height) {
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

// Puts the 12 bytes of each of `count` pixels into `out`.
char* PackPixels(const Imf::Rgba* pixel, std::size_t count, char* out) {
    // Indexed by a half's 16 bits, so each sample is a lookup and a 4-byte copy with no
    // arithmetic.
    const auto& bytes = HalfLittleEndianTable();
    for (const Imf::Rgba* last = pixel + count; pixel != last; ++pixel) {
        std::memcpy(out, bytes[pixel->r.bits()].data(), 4);
        std::memcpy(out + 4, bytes[pixel->g.bits()].data(), 4);
        std::memcpy(out + 8, bytes[pixel->b.bits()].data(), 4);
        out += kPixelBytes;
    }
    return out;
}

// The same for a full-float image: each float's own bits.
char* PackFloatPixels(const float* rgb, std::size_t count, char* out) {
    for (const float* last = rgb + 3 * count; rgb != last; ++rgb) {
        // Shifting the word fixes the byte order whatever the host's: 1.0f is 0x3f800000 and goes
        // out as 00 00 80 3f.
        const auto word = std::bit_cast<std::uint32_t>(*rgb);
        out[0] = static_cast<char>(word);
        out[1] = static_cast<char>(word >> 8);
        out[2] = static_cast<char>(word >> 16);
        out[3] = static_cast<char>(word >> 24);
        out += 4;
    }
    return out;
}

}  // namespace

std::unique_ptr<Exporter> StartBinaryExport(const std::string& binaryPath, std::int32_t width, std::int32_t height) {
    std::uint8_t header[8];
    PutInt32LittleEndian(header, width);
    PutInt32LittleEndian(header + 4, height);
    // With no lender passed, formatting stays on the appending thread. For 1920×1080 the expected
    // size is 8 + 12 × 2,073,600 = 24,883,208 bytes.
    return MakeChunkedExport(
        binaryPath, header, sizeof header, kPixelBytes,
        [](const Imf::Rgba* pixels, std::size_t n, char* out) { return PackPixels(pixels, n, out); }, kPixelBytes,
        [](const float* rgb, std::size_t n, char* out) { return PackFloatPixels(rgb, n, out); },
        sizeof header + kPixelBytes * PixelCount(width, height));
}

ExportResult WriteBinaryExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                               const std::string& binaryPath) {
    // The pixels written are counted from the image itself; width and height reach only the header
    // and the expected size, so they must agree with it.
    return ExportWhole(StartBinaryExport(binaryPath, width, height), image);
}

}  // namespace quorvel
