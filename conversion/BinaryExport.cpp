/*
 * Writes an image as raw bytes: an 8-byte header holding width and height, then 12 bytes a pixel
 * in memory order with no padding, so pixel i starts at byte 8 + 12 × i. Small or single-threaded
 * exports pass through the file's own buffer in order. Large ones use that fixed pixel size to let
 * each thread compute where its stretch goes. Both paths pack with PackPixels and end in Close,
 * unless a part throws and the file is discarded.
 */
#include "conversion/Exporters.h"

#include "conversion/HalfTables.h"
#include "os/OutputFile.h"
#include "conversion/ForkJoin.h"

#include <cstring>
#include <vector>

namespace quorvel {

namespace {

constexpr std::size_t kPixelBytes = 12;
// Rounded down, so a chunk holds whole pixels and never exceeds the buffer size.
constexpr std::size_t kPixelsPerChunk = OutputFile::kBufferSize / kPixelBytes;

void PutInt32LittleEndian(std::uint8_t* out, std::int32_t value) {
    // Unsigned, so the shifts work on the plain bit pattern: 1920 (0x780) becomes 80 07 00 00.
    const auto word = static_cast<std::uint32_t>(value);
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    out[2] = static_cast<std::uint8_t>(word >> 16);
    out[3] = static_cast<std::uint8_t>(word >> 24);
}

// Puts the 12 bytes of each of `count` pixels into `out`.
std::uint8_t* PackPixels(const Imf::Rgba* pixel, std::size_t count, std::uint8_t* out) {
    // Indexed by a half's 16 bits; alpha is not written.
    const auto& bytes = HalfLittleEndianTable();
    for (const Imf::Rgba* last = pixel + count; pixel != last; ++pixel) {
        std::memcpy(out, bytes[pixel->r.bits()].data(), 4);
        std::memcpy(out + 4, bytes[pixel->g.bits()].data(), 4);
        std::memcpy(out + 8, bytes[pixel->b.bits()].data(), 4);
        out += kPixelBytes;
    }
    return out;
}

// Below this many pixels a second thread costs more than it saves.
constexpr std::size_t kParallelFrom = 1 << 16;

// Writes the pixels in `parts` stretches at once, each from its own thread, straight to their
// places in the file.
void WriteBinaryInParts(OutputFile& file, const Imf::Rgba* pixels, std::size_t count, std::uint64_t start,
                        unsigned parts) {
    // The header goes out before any thread writes by position.
    file.FlushBuffer();
    ForkJoin(count, parts, [&](unsigned, std::size_t first, std::size_t n) {
        // One buffer per part, since the threads pack at the same time.
        std::vector<std::uint8_t> buffer(kPixelsPerChunk * kPixelBytes);
        for (std::size_t done = 0; done < n && file.ok();) {
            const std::size_t step = n - done < kPixelsPerChunk ? n - done : kPixelsPerChunk;
            PackPixels(pixels + first + done, step, buffer.data());
            // Widened to 64 bits before multiplying; with the 8-byte header, pixel 100,000 lands
            // at byte 1,200,008.
            file.WriteAt(start + kPixelBytes * std::uint64_t{first + done}, buffer.data(), step * kPixelBytes);
            done += step;
        }
    });
}

}  // namespace

ExportResult WriteBinaryExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                               const std::string& binaryPath, unsigned threads) {
    OutputFile file(binaryPath);

    std::uint8_t header[8];
    PutInt32LittleEndian(header, width);
    PutInt32LittleEndian(header + 4, height);
    file.Write(header, sizeof header);

    const Imf::Rgba* pixels = image.pixels.get();
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // 256 × 256 pixels just reach the threshold.
    const unsigned parts = threads > 1 && count >= kParallelFrom && OutputFile::SupportsWriteAt() ? threads : 1;
    if (parts > 1) {
        try {
            WriteBinaryInParts(file, pixels, count, sizeof header, parts);
        } catch (const std::exception& error) {
            file.Discard();
            return {PartFailureReason(error)};
        }
    } else {
        for (std::size_t done = 0; done < count && file.ok();) {
            const std::size_t step = count - done < kPixelsPerChunk ? count - done : kPixelsPerChunk;
            // Packed directly into the file's buffer, without an intermediate copy.
            char* out = file.Reserve(step * kPixelBytes);
            PackPixels(pixels + done, step, reinterpret_cast<std::uint8_t*>(out));
            file.Commit(out + step * kPixelBytes);
            done += step;
        }
    }

    // Closed before error() is read, so a failure while closing is reported too.
    file.Close();
    return {file.error()};
}

}  // namespace quorvel
