#include "conversion/Exporters.h"

#include "conversion/ChunkedWriter.h"
#include "conversion/HalfTables.h"
#include "os/OutputFile.h"

#include <cstdio>
#include <cstring>

namespace quorvel {

namespace {

// The room a pixel's line needs in a buffer: the longest line is 43 bytes, and each sample copy
// may touch 16.
constexpr std::size_t kLineRoom = 3 * sizeof(SampleText) + 4;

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

// The first line, "<width>;<height>" and CR LF, into `out` (32 bytes); returns its length.
int SizeLine(char* out, std::int32_t width, std::int32_t height) {
    return std::snprintf(out, 32, "%i;%i\r\n", width, height);
}

}  // namespace

ExportResult WriteTextExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& textPath, unsigned threads) {
    OutputFile file(textPath);

    char header[32];
    const int headerLength = SizeLine(header, width, height);
    const Imf::Rgba* pixels = image.pixels.get();
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    return WriteChunked(
        file, header, static_cast<std::size_t>(headerLength), count, threads, kLineRoom,
        [pixels](std::size_t first, std::size_t n) { return FormattedSize(pixels + first, n); },
        [pixels](std::size_t first, std::size_t n, char* out) { return FormatPixels(pixels + first, n, out); });
}

std::unique_ptr<StreamedExport> StartTextExport(const std::string& textPath, std::int32_t width, std::int32_t height) {
    char header[32];
    const int headerLength = SizeLine(header, width, height);
    auto format = [](const Imf::Rgba* pixels, std::size_t n, char* out) { return FormatPixels(pixels, n, out); };
    return std::make_unique<StreamedChunks<decltype(format)>>(textPath, header, static_cast<std::size_t>(headerLength),
                                                              kLineRoom, format);
}

}  // namespace quorvel
