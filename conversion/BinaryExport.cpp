#include "Exporters.h"

#include "HalfTables.h"
#include "OutputFile.h"

#include <cstring>

namespace quorvel {

namespace {

constexpr std::size_t kPixelBytes = 12;
constexpr std::size_t kPixelsPerChunk = OutputFile::kBufferSize / kPixelBytes;

void PutInt32LittleEndian(std::uint8_t* out, std::int32_t value) {
    const auto word = static_cast<std::uint32_t>(value);
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    out[2] = static_cast<std::uint8_t>(word >> 16);
    out[3] = static_cast<std::uint8_t>(word >> 24);
}

}  // namespace

ExportResult WriteBinaryExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                               const std::string& binaryPath) {
    OutputFile file(binaryPath);

    std::uint8_t header[8];
    PutInt32LittleEndian(header, width);
    PutInt32LittleEndian(header + 4, height);
    file.Write(header, sizeof header);

    const auto& bytes = HalfLittleEndianTable();
    const Imf::Rgba* pixel = image.pixels.get();
    std::size_t remaining = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    while (remaining > 0 && file.ok()) {
        const std::size_t count = remaining < kPixelsPerChunk ? remaining : kPixelsPerChunk;
        char* out = file.Reserve(count * kPixelBytes);
        for (const Imf::Rgba* last = pixel + count; pixel != last; ++pixel) {
            std::memcpy(out, bytes[pixel->r.bits()].data(), 4);
            std::memcpy(out + 4, bytes[pixel->g.bits()].data(), 4);
            std::memcpy(out + 8, bytes[pixel->b.bits()].data(), 4);
            out += kPixelBytes;
        }
        file.Commit(out);
        remaining -= count;
    }

    file.Close();
    return {file.error()};
}

}  // namespace quorvel
