#include "conversion/Exporters.h"

#include "conversion/ChunkedWriter.h"
#include "conversion/FloatText.h"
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

// The length of PutFloatText()'s text for v, without formatting it: the sign, the integer digits,
// the point and six digits; "nan", "inf" and their negatives.
std::size_t FloatTextLength(float v) {
    const std::size_t sign = std::signbit(v) ? 1 : 0;
    if (!std::isfinite(v)) return sign + 3;
    // Rounding to six decimals can carry into the integer part (0.99999994 prints as 1.000000),
    // but never adds a digit to it: below 10 the floats are 9.5e-7 apart, and the last one,
    // 9.99999905, prints as 9.999999; further up they are further apart. So the integer part's
    // digits are those of the float's own.
    const double whole = std::floor(std::fabs(static_cast<double>(v)));  // exact
    std::size_t digits = 1;
    if (whole >= 1e19) {  // beyond 64 bits: floats up to 3.4e38 are whole numbers of 128 bits
        for (auto n = static_cast<unsigned __int128>(whole); n >= 10; n /= 10) ++digits;
    } else {
        for (auto n = static_cast<std::uint64_t>(whole); n >= 10; n /= 10) ++digits;
    }
    return sign + digits + 7;
}

std::uint64_t FormattedFloatSize(const float* rgb, std::size_t count) {
    std::uint64_t size = 4 * std::uint64_t{count};  // two semicolons and CR LF a line
    for (const float* last = rgb + 3 * count; rgb != last; ++rgb) size += FloatTextLength(*rgb);
    return size;
}

}  // namespace

ExportResult WriteTextExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& textPath, unsigned threads) {
    OutputFile file(textPath);

    char header[32];
    const int headerLength = SizeLine(header, width, height);
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const bool table = count >= kTextTableFrom;
    if (const float* rgb = image.rgb.get()) {
        // Floats that are exactly halves (a half image read as floats) are copied from the table.
        const SampleText* halves = table ? HalfTextTable().data() : nullptr;
        return WriteChunked(
            file, header, static_cast<std::size_t>(headerLength), count, threads, kFloatLineRoom,
            [rgb](std::size_t first, std::size_t n) { return FormattedFloatSize(rgb + 3 * first, n); },
            [rgb, halves](std::size_t first, std::size_t n, char* out) {
                return FormatFloatPixels(rgb + 3 * first, n, out, halves);
            });
    }
    const Imf::Rgba* pixels = image.pixels.get();
    return WriteChunked(
        file, header, static_cast<std::size_t>(headerLength), count, threads, kLineRoom,
        [pixels](std::size_t first, std::size_t n) { return FormattedSize(pixels + first, n); },
        [pixels, table](std::size_t first, std::size_t n, char* out) {
            return table ? FormatPixels(pixels + first, n, out) : FormatPixelsWithoutTable(pixels + first, n, out);
        });
}

std::unique_ptr<StreamedExport> StartTextExport(const std::string& textPath, std::int32_t width, std::int32_t height) {
    char header[32];
    const int headerLength = SizeLine(header, width, height);
    const bool table = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) >= kTextTableFrom;
    auto format = [table](const Imf::Rgba* pixels, std::size_t n, char* out) {
        return table ? FormatPixels(pixels, n, out) : FormatPixelsWithoutTable(pixels, n, out);
    };
    return std::make_unique<StreamedChunks<decltype(format)>>(textPath, header, static_cast<std::size_t>(headerLength),
                                                              kLineRoom, format);
}

}  // namespace quorvel
