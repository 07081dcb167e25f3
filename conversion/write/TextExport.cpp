#include "conversion/write/Exporters.h"

#include "conversion/write/ChunkedWriter.h"
#include "conversion/write/FloatText.h"
#include "conversion/HalfTables.h"
#include "os/OutputFile.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace quorvel {

namespace {

// The room a pixel's line needs in a buffer: the longest line is 43 bytes, and each sample copy
// may touch 16.
constexpr std::size_t kLineRoom = 3 * sizeof(SampleText) + 4;

// Formats `count` pixels into `out`, which must have room for count × kLineRoom bytes: four
// stores a pixel, the table's texts carrying their ';'.
char* FormatPixels(const Imf::Rgba* pixel, std::size_t count, char* out) {
    const auto& texts = HalfTextTable();
    for (const Imf::Rgba* last = pixel + count; pixel != last; ++pixel) {
        const SampleText& r = texts[pixel->r.bits()];
        const SampleText& g = texts[pixel->g.bits()];
        const SampleText& b = texts[pixel->b.bits()];
        std::memcpy(out, &r, sizeof r);
        out += r.length + 1;
        std::memcpy(out, &g, sizeof g);
        out += g.length + 1;
        std::memcpy(out, &b, sizeof b);
        out += b.length;
        std::memcpy(out, "\r\n", 2);
        out += 2;
    }
    return out;
}

// The same without the table, for images too small to be worth building it for.
char* FormatPixelsWithoutTable(const Imf::Rgba* pixel, std::size_t count, char* out) {
    for (const Imf::Rgba* last = pixel + count; pixel != last; ++pixel) {
        out = PutHalfText(pixel->r.bits(), out);
        *out++ = ';';
        out = PutHalfText(pixel->g.bits(), out);
        *out++ = ';';
        out = PutHalfText(pixel->b.bits(), out);
        *out++ = '\r';
        *out++ = '\n';
    }
    return out;
}

// Below this many pixels the table (some 3 ms to build) costs more than it saves.
constexpr std::size_t kTextTableFrom = std::size_t{1} << 14;

// The first line, "<width>;<height>" and CR LF, into `out` (32 bytes); returns its length.
int SizeLine(char* out, std::int32_t width, std::int32_t height) {
    return std::snprintf(out, 32, "%i;%i\r\n", width, height);
}

// The shortest line of a pixel whose samples are numbers: "0.000000;0.000000;0.000000" and CR LF.
// Only samples that are not numbers ("nan", "inf") are shorter.
constexpr std::uint64_t kShortestLine = 3 * 8 + 2 + 2;

// A full-float image's samples, "%f" of the float widened to double, formatted as they come.
constexpr std::size_t kFloatLineRoom = 3 * kFloatTextRoom + 4;

char* FormatFloatPixels(const float* rgb, std::size_t count, char* out, const SampleText* halves) {
    for (const float* last = rgb + 3 * count; rgb != last; rgb += 3) {
        out = PutFloatText(rgb[0], out, halves);
        *out++ = ';';
        out = PutFloatText(rgb[1], out, halves);
        *out++ = ';';
        out = PutFloatText(rgb[2], out, halves);
        *out++ = '\r';
        *out++ = '\n';
    }
    return out;
}

}  // namespace

std::unique_ptr<Exporter> StartTextExport(const std::string& textPath, std::int32_t width, std::int32_t height,
                                          ThreadLender* lender, unsigned helpers) {
    char header[32];
    const int headerLength = SizeLine(header, width, height);
    const bool table = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) >= kTextTableFrom;
    // Floats that are exactly halves (a half image read as floats) are copied from the table.
    const SampleText* halves = table ? HalfTextTable().data() : nullptr;
    return MakeChunkedExport(
        textPath, header, static_cast<std::size_t>(headerLength), kLineRoom,
        [table](const Imf::Rgba* pixels, std::size_t n, char* out) {
            return table ? FormatPixels(pixels, n, out) : FormatPixelsWithoutTable(pixels, n, out);
        },
        kFloatLineRoom,
        [halves](const float* rgb, std::size_t n, char* out) { return FormatFloatPixels(rgb, n, out, halves); },
        // The room of the shortest lines: a text of numbers fills it, and longer lines go beyond.
        static_cast<std::uint64_t>(headerLength) +
            kShortestLine * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height),
        lender, helpers);
}

ExportResult WriteTextExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& textPath) {
    return ExportWhole(StartTextExport(textPath, width, height), image);
}

}  // namespace quorvel
