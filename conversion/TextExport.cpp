#include "Exporters.h"

#include "HalfTables.h"
#include "OutputFile.h"

#include <cstdio>
#include <cstring>

namespace quorvel {

namespace {

// Pixels formatted per request for room in the output buffer: the longest line is 43 bytes,
// and each sample copy may touch 16.
constexpr std::size_t kLineRoom = 3 * sizeof(SampleText) + 4;
constexpr std::size_t kPixelsPerChunk = OutputFile::kBufferSize / kLineRoom;

inline char* PutSample(char* out, const SampleText& sample, char separator) {
    std::memcpy(out, &sample, sizeof sample);
    out += sample.length;
    *out++ = separator;
    return out;
}

}  // namespace

ExportResult WriteTextExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& textPath) {
    OutputFile file(textPath);

    char header[32];
    const int headerLength = std::snprintf(header, sizeof header, "%i;%i\r\n", width, height);
    file.Write(header, static_cast<std::size_t>(headerLength));

    const auto& texts = HalfTextTable();
    const Imf::Rgba* pixel = image.pixels.get();
    std::size_t remaining = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    while (remaining > 0 && file.ok()) {
        const std::size_t count = remaining < kPixelsPerChunk ? remaining : kPixelsPerChunk;
        char* out = file.Reserve(count * kLineRoom);
        for (const Imf::Rgba* last = pixel + count; pixel != last; ++pixel) {
            out = PutSample(out, texts[pixel->r.bits()], ';');
            out = PutSample(out, texts[pixel->g.bits()], ';');
            out = PutSample(out, texts[pixel->b.bits()], '\r');
            *out++ = '\n';
        }
        file.Commit(out);
        remaining -= count;
    }

    file.Close();
    return {file.error()};
}

}  // namespace quorvel
