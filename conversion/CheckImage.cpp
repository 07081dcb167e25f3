#include "conversion/Exporters.h"

#include "conversion/HalfTables.h"
#include "os/OutputFile.h"
#include "conversion/PngEncoder.h"

#include <array>
#include <cfloat>
#include <chrono>
#include <memory>
#include <vector>

namespace quorvel {

namespace {

// d = (v − min) / (max − min) × 255, each step a single-precision operation in this order, then
// truncated toward zero. A d that is not a number gives 0. For finite ranges d lies in 0..255;
// the bounds guard only keeps the conversion defined.
std::uint8_t Stretch(float v, const ChannelRange& range) {
    const float numerator = v - range.min;
    const float denominator = range.max - range.min;
    const float quotient = numerator / denominator;
    const float d = quotient * 255.0f;
    if (!(d > 0.0f)) return 0;
    if (d >= 255.0f) return 255;
    return static_cast<std::uint8_t>(d);
}

// A sample's 8-bit value depends only on its bit pattern and the channel's range, so each
// channel's 65,536 possible values are computed once for a large image, with exactly the
// arithmetic above.
using StretchTable = std::array<std::uint8_t, 65536>;
// Below this many pixels, building the three tables would cost more than stretching each sample.
constexpr std::size_t kStretchTableFrom = std::size_t{1} << 16;

void BuildStretchTable(StretchTable& table, const ChannelRange& range) {
    for (std::uint32_t bits = 0; bits < 65536; ++bits)
        table[bits] = Stretch(WidenHalf(static_cast<std::uint16_t>(bits)), range);
}

// The same for a full-float image: the same ranges and arithmetic, on each float as it is.
ExportResult WriteFloatCheckImage(const float* rgb, std::int32_t width, std::int32_t height, ByteSink& sink,
                                  double* rangeSeconds, unsigned threads) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    ChannelRange ranges[3];
    for (std::size_t i = 0; i < 3 * count; i += 3) {
        ranges[0].Add(rgb[i]);
        ranges[1].Add(rgb[i + 1]);
        ranges[2].Add(rgb[i + 2]);
    }
    if (rangeSeconds) *rangeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    PngRgbEncoder encoder(sink, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    const std::size_t rowSamples = static_cast<std::size_t>(width) * 3;
    encoder.WriteAllRows(
        [&](std::uint32_t y, std::uint8_t* row) {
            const float* sample = rgb + std::size_t{y} * rowSamples;
            for (std::size_t i = 0; i < rowSamples; i += 3) {
                row[i] = Stretch(sample[i], ranges[0]);
                row[i + 1] = Stretch(sample[i + 1], ranges[1]);
                row[i + 2] = Stretch(sample[i + 2], ranges[2]);
            }
        },
        threads);
    encoder.Finish();
    return {encoder.error()};
}

}  // namespace

ExportResult WriteCheckImage(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& imagePath, double* rangeSeconds, unsigned threads) {
    OutputFile file(imagePath);
    return WriteCheckImage(image, width, height, file, rangeSeconds, threads);
}

void CheckImageRanges::Add(const Imf::Rgba* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        red.Add(WidenHalf(pixels[i].r.bits()));
        green.Add(WidenHalf(pixels[i].g.bits()));
        blue.Add(WidenHalf(pixels[i].b.bits()));
    }
}

ExportResult WriteCheckImage(const RgbaImage& image, std::int32_t width, std::int32_t height, ByteSink& sink,
                             double* rangeSeconds, unsigned threads) {
    if (image.rgb) return WriteFloatCheckImage(image.rgb.get(), width, height, sink, rangeSeconds, threads);
    const auto start = std::chrono::steady_clock::now();
    CheckImageRanges ranges;
    ranges.Add(image.pixels.get(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (rangeSeconds) *rangeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WriteCheckImage(image, width, height, ranges, sink, threads);
}

ExportResult WriteCheckImage(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const CheckImageRanges& ranges, ByteSink& sink, unsigned threads) {
    const Imf::Rgba* pixels = image.pixels.get();
    PngRgbEncoder encoder(sink, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    auto writeRows = [&](auto toRed, auto toGreen, auto toBlue) {
        encoder.WriteAllRows(
            [&](std::uint32_t y, std::uint8_t* out) {
                const Imf::Rgba* pixel = pixels + std::size_t{y} * static_cast<std::size_t>(width);
                for (std::int32_t x = 0; x < width; ++x, ++pixel, out += 3) {
                    out[0] = toRed(pixel->r.bits());
                    out[1] = toGreen(pixel->g.bits());
                    out[2] = toBlue(pixel->b.bits());
                }
            },
            threads);
    };
    if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) < kStretchTableFrom) {
        auto stretch = [](const ChannelRange& range) {
            return [&range](std::uint16_t bits) { return Stretch(WidenHalf(bits), range); };
        };
        writeRows(stretch(ranges.red), stretch(ranges.green), stretch(ranges.blue));
    } else {
        auto tables = std::make_unique<std::array<StretchTable, 3>>();
        BuildStretchTable((*tables)[0], ranges.red);
        BuildStretchTable((*tables)[1], ranges.green);
        BuildStretchTable((*tables)[2], ranges.blue);
        auto lookUp = [](const StretchTable& table) { return [&table](std::uint16_t bits) { return table[bits]; }; };
        writeRows(lookUp((*tables)[0]), lookUp((*tables)[1]), lookUp((*tables)[2]));
    }
    encoder.Finish();
    return {encoder.error()};
}

}  // namespace quorvel
