#include "conversion/Exporters.h"

#include "conversion/HalfTables.h"
#include "os/OutputFile.h"
#include "conversion/ForkJoin.h"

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

// Formats `count` pixels into `out`, which must have room for count × kLineRoom bytes.
char* FormatPixels(const Imf::Rgba* pixel, std::size_t count, char* out) {
    const auto& texts = HalfTextTable();
    for (const Imf::Rgba* last = pixel + count; pixel != last; ++pixel) {
        out = PutSample(out, texts[pixel->r.bits()], ';');
        out = PutSample(out, texts[pixel->g.bits()], ';');
        out = PutSample(out, texts[pixel->b.bits()], '\r');
        *out++ = '\n';
    }
    return out;
}

// How many bytes FormatPixels() makes of these pixels.
std::uint64_t FormattedSize(const Imf::Rgba* pixel, std::size_t count) {
    const auto& texts = HalfTextTable();
    std::uint64_t size = 4 * std::uint64_t{count};  // two semicolons and CR LF a line
    for (const Imf::Rgba* last = pixel + count; pixel != last; ++pixel)
        size += texts[pixel->r.bits()].length + texts[pixel->g.bits()].length + texts[pixel->b.bits()].length;
    return size;
}

// Below this many pixels a second thread costs more than it saves.
constexpr std::size_t kParallelFrom = 1 << 16;

// Writes the pixels in `parts` stretches at once, each part of the image into its own stretch of
// the file, found from the lengths of the texts before it; the system's copying of the bytes then
// runs on every thread too.
void WriteTextInParts(OutputFile& file, const Imf::Rgba* pixels, std::size_t count, std::uint64_t start,
                      unsigned parts) {
    file.FlushBuffer();
    std::vector<std::uint64_t> offsets(parts + 1, 0);
    offsets[0] = start;
    ForkJoin(count, parts, [&](unsigned part, std::size_t first, std::size_t n) {
        offsets[part + 1] = FormattedSize(pixels + first, n);
    });
    for (unsigned part = 0; part < parts; ++part) offsets[part + 1] += offsets[part];
    ForkJoin(count, parts, [&](unsigned part, std::size_t first, std::size_t n) {
        std::vector<char> buffer(kPixelsPerChunk * kLineRoom);
        std::uint64_t offset = offsets[part];
        for (std::size_t done = 0; done < n && file.ok();) {
            const std::size_t step = n - done < kPixelsPerChunk ? n - done : kPixelsPerChunk;
            const char* end = FormatPixels(pixels + first + done, step, buffer.data());
            const auto size = static_cast<std::size_t>(end - buffer.data());
            file.WriteAt(offset, buffer.data(), size);
            offset += size;
            done += step;
        }
    });
}

}  // namespace

ExportResult WriteTextExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& textPath, unsigned threads) {
    OutputFile file(textPath);

    char header[32];
    const int headerLength = std::snprintf(header, sizeof header, "%i;%i\r\n", width, height);
    file.Write(header, static_cast<std::size_t>(headerLength));

    const Imf::Rgba* pixels = image.pixels.get();
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const unsigned parts = threads > 1 && count >= kParallelFrom && OutputFile::SupportsWriteAt() ? threads : 1;
    if (parts > 1) {
        try {
            WriteTextInParts(file, pixels, count, static_cast<std::uint64_t>(headerLength), parts);
        } catch (const std::exception& error) {
            file.Discard();
            return {PartFailureReason(error)};
        }
    } else {
        for (std::size_t done = 0; done < count && file.ok();) {
            const std::size_t step = count - done < kPixelsPerChunk ? count - done : kPixelsPerChunk;
            file.Commit(FormatPixels(pixels + done, step, file.Reserve(step * kLineRoom)));
            done += step;
        }
    }

    file.Close();
    return {file.error()};
}

}  // namespace quorvel
