#include "conversion/write/Exporters.h"

#include "conversion/write/ChunkedWriter.h"
#include "conversion/HalfTables.h"
#include "conversion/write/PngEncoder.h"
#include "os/ByteSink.h"
#include "os/OutputFile.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

namespace quorvel {

namespace {

// d = (v − min) / (max − min) × 255, each step a single-precision operation in this order, then
// truncated toward zero. A d that is not a number gives 0. For finite ranges d lies in 0..255;
// the bounds guard only keeps the conversion defined.
std::uint8_t Stretch(float v, const ChannelRange& range) {
    // With a range of 0 to 4, a sample of 1 gives 0.25, then 63.75, and is stored as 63. In a
    // constant channel the division is 0 / 0, which is NaN.
    const float numerator = v - range.min;
    const float denominator = range.max - range.min;
    const float quotient = numerator / denominator;
    const float d = quotient * 255.0f;
    // The negated test catches NaN together with zero and negative values. Written as d <= 0 it
    // would let NaN through to the cast, where the conversion is undefined.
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

// Every pattern gets an entry, including infinities, NaNs and values the image does not contain.
// Those can lie outside the range, so the bounds in Stretch() matter here: for a range of 0 to 1,
// the pattern of 2.0 yields d = 510 and is stored as 255.
void BuildStretchTable(StretchTable& table, const ChannelRange& range) {
    for (std::uint32_t bits = 0; bits < 65536; ++bits)
        table[bits] = Stretch(WidenHalf(static_cast<std::uint16_t>(bits)), range);
}

// A half's bits as a number that orders as the half's value does: a negative half's magnitude
// bits are flipped, so that a larger magnitude gives a smaller number. -0 comes just below +0,
// which changes no stretched value. The same function turns a number back into the bits.
constexpr std::int16_t OrderedHalf(std::int16_t bits) {
    return static_cast<std::int16_t>(bits ^ ((bits >> 15) & 0x7fff));
}
// -inf and +inf: the numbers of every half that is not a NaN lie between them.
constexpr std::int16_t kLowestHalf = OrderedHalf(static_cast<std::int16_t>(0xfc00));
constexpr std::int16_t kHighestHalf = OrderedHalf(0x7c00);

// The lowest and highest half of each of R, G, B and A among the pixels so far, NaNs left out,
// as ordered numbers: integer minima and maxima over plain arrays, which the compiler does with
// vector instructions, where a half widened and compared as a float is done one at a time.
class HalfRanges {
public:
    HalfRanges() {
        std::fill(std::begin(m_low), std::end(m_low), std::numeric_limits<std::int16_t>::max());
        std::fill(std::begin(m_high), std::end(m_high), std::numeric_limits<std::int16_t>::min());
    }

    void Add(const Imf::Rgba* pixels, std::size_t count) {
        static_assert(sizeof(Imf::Rgba) == 4 * sizeof(std::uint16_t));
        const auto* samples = reinterpret_cast<const std::uint16_t*>(pixels);
        const std::size_t total = 4 * count;
        std::size_t i = 0;
        for (; i + kLanes <= total; i += kLanes)
            for (std::size_t lane = 0; lane < kLanes; ++lane) Take(lane, samples[i + lane]);
        for (std::size_t lane = 0; i < total; ++i, ++lane) Take(lane, samples[i]);
    }

    // Channel `c` (0 for R to 2 for B) added to `range` as its lowest and highest half, which
    // leaves `range` as every one of its halves added one by one would (but for the sign of a
    // zero at either end).
    void AddTo(int c, ChannelRange& range) const {
        std::int16_t low = std::numeric_limits<std::int16_t>::max();
        std::int16_t high = std::numeric_limits<std::int16_t>::min();
        for (std::size_t lane = static_cast<std::size_t>(c); lane < kLanes; lane += 4) {
            low = std::min(low, m_low[lane]);
            high = std::max(high, m_high[lane]);
        }
        if (high < kLowestHalf) return;  // no half but NaNs
        range.Add(WidenHalf(static_cast<std::uint16_t>(OrderedHalf(low))));
        range.Add(WidenHalf(static_cast<std::uint16_t>(OrderedHalf(high))));
    }

private:
    // Eight pixels' samples side by side: lane j holds channel j % 4.
    static constexpr std::size_t kLanes = 32;

    void Take(std::size_t lane, std::uint16_t bits) {
        const std::int16_t v = OrderedHalf(static_cast<std::int16_t>(bits));
        const bool number = v >= kLowestHalf && v <= kHighestHalf;
        m_low[lane] = std::min(m_low[lane], number ? v : std::numeric_limits<std::int16_t>::max());
        m_high[lane] = std::max(m_high[lane], number ? v : std::numeric_limits<std::int16_t>::min());
    }

    std::int16_t m_low[kLanes];
    std::int16_t m_high[kLanes];
};

// The ranges of the three channels, found as the pixels come.
class CheckImageRanges {
public:
    void Add(const PixelSpan& pixels) {
        if (pixels.halves) {
            m_halves.Add(pixels.halves, pixels.count);
        } else {
            for (const float *rgb = pixels.rgb, *last = rgb + 3 * pixels.count; rgb != last; rgb += 3) {
                m_red.Add(rgb[0]);
                m_green.Add(rgb[1]);
                m_blue.Add(rgb[2]);
            }
        }
    }

    // Once every pixel has come.
    void Finish() {
        m_halves.AddTo(0, m_red);
        m_halves.AddTo(1, m_green);
        m_halves.AddTo(2, m_blue);
    }

    const ChannelRange& red() const { return m_red; }
    const ChannelRange& green() const { return m_green; }
    const ChannelRange& blue() const { return m_blue; }

private:
    HalfRanges m_halves;
    ChannelRange m_red, m_green, m_blue;
};

// The check image's file as the encoder sees it: the encoder's closing only writes out what is
// buffered, so that the file is put in place later, by PutInPlace().
class HeldFile final : public ByteSink {
public:
    explicit HeldFile(const std::string& path) : m_file(path) {}
    void Write(const void* data, std::size_t size) override { m_file.Write(data, size); }
    bool ok() const override { return m_file.ok(); }
    std::string error() const override { return m_file.error(); }
    bool Close() override {
        // Flushing here lets a failed write of the last buffered bytes show in the result, while
        // the encoder can still report it.
        m_file.FlushBuffer();
        return m_file.ok();
    }
    void Discard() override { m_file.Discard(); }
    // Gives PutInPlace() the real Close() of the file, which this class's own Close() holds back.
    OutputFile& file() { return m_file; }

private:
    OutputFile m_file;
};

class CheckImageExport final : public Exporter {
public:
    CheckImageExport(const std::string& path, std::int32_t width, std::int32_t height, const PixelSpan& frame,
                     unsigned threads, const std::string& sourceRecord, ThreadLender* lender)
        : m_file(path),
          m_width(width),
          m_height(height),
          m_frame(frame),
          m_threads(threads),
          m_lender(lender),
          m_sourceRecord(sourceRecord) {}

    // The pixels are not kept. Every one must have passed through here before Complete(), or the
    // stretch would use too narrow a range.
    void Append(const PixelSpan& pixels) override { m_ranges.Add(pixels); }

    void Complete() override {
        m_ranges.Finish();
        if (!m_file.ok()) return;
        PngRgbEncoder encoder(m_file, static_cast<std::uint32_t>(m_width), static_cast<std::uint32_t>(m_height));
        if (!m_sourceRecord.empty()) encoder.AddText(kSourceRecordKeyword, m_sourceRecord);
        if (m_frame.halves)
            EncodeHalves(encoder);
        else
            EncodeFloats(encoder);
        encoder.Finish();
        m_error = encoder.error();
    }

    ExportResult PutInPlace() override {
        // Returning before Close() keeps an incompletely encoded image from replacing the earlier
        // file.
        if (!m_error.empty()) return {m_error};
        m_file.file().Close();
        return {m_file.error()};
    }

private:
    void EncodeFloats(PngRgbEncoder& encoder) const {
        const std::size_t rowSamples = static_cast<std::size_t>(m_width) * 3;
        if (m_frame.count < kStretchTableFrom) {
            encoder.WriteAllRows(
                [&](std::uint32_t y, std::uint8_t* row) {
                    const float* sample = m_frame.rgb + std::size_t{y} * rowSamples;
                    for (std::size_t i = 0; i < rowSamples; i += 3) {
                        row[i] = Stretch(sample[i], m_ranges.red());
                        row[i + 1] = Stretch(sample[i + 1], m_ranges.green());
                        row[i + 2] = Stretch(sample[i + 2], m_ranges.blue());
                    }
                },
                m_threads, PngRgbEncoder::kMinPieceBytes, m_lender);
            return;
        }
        // A float that is exactly a half (a half image read as floats) takes its value from the
        // half's table, which holds what Stretch() gives for it.
        auto tables = std::make_unique<std::array<StretchTable, 3>>();
        BuildStretchTable((*tables)[0], m_ranges.red());
        BuildStretchTable((*tables)[1], m_ranges.green());
        BuildStretchTable((*tables)[2], m_ranges.blue());
        const ChannelRange* ranges[3] = {&m_ranges.red(), &m_ranges.green(), &m_ranges.blue()};
        encoder.WriteAllRows(
            [&](std::uint32_t y, std::uint8_t* row) {
                const float* sample = m_frame.rgb + std::size_t{y} * rowSamples;
                for (std::size_t i = 0; i < rowSamples; i += 3)
                    for (int c = 0; c < 3; ++c) {
                        const float v = sample[i + c];
                        std::uint16_t bits;
                        row[i + c] = HalfBitsOf(v, bits) ? (*tables)[c][bits] : Stretch(v, *ranges[c]);
                    }
            },
            m_threads, PngRgbEncoder::kMinPieceBytes, m_lender);
    }

    void EncodeHalves(PngRgbEncoder& encoder) const {
        const std::int32_t width = m_width;
        const Imf::Rgba* pixels = m_frame.halves;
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
                m_threads, PngRgbEncoder::kMinPieceBytes, m_lender);
        };
        if (m_frame.count < kStretchTableFrom) {
            auto stretch = [](const ChannelRange& range) {
                return [&range](std::uint16_t bits) { return Stretch(WidenHalf(bits), range); };
            };
            writeRows(stretch(m_ranges.red()), stretch(m_ranges.green()), stretch(m_ranges.blue()));
        } else {
            auto tables = std::make_unique<std::array<StretchTable, 3>>();
            BuildStretchTable((*tables)[0], m_ranges.red());
            BuildStretchTable((*tables)[1], m_ranges.green());
            BuildStretchTable((*tables)[2], m_ranges.blue());
            auto lookUp = [](const StretchTable& table) {
                return [&table](std::uint16_t bits) { return table[bits]; };
            };
            writeRows(lookUp((*tables)[0]), lookUp((*tables)[1]), lookUp((*tables)[2]));
        }
    }

    HeldFile m_file;
    const std::int32_t m_width;
    const std::int32_t m_height;
    // Holds pointers to the caller's pixels, not the pixels themselves.
    const PixelSpan m_frame;
    const unsigned m_threads;
    ThreadLender* const m_lender;
    const std::string m_sourceRecord;
    CheckImageRanges m_ranges;
    // Empty also when the encoder never ran, so it does not by itself mean success.
    std::string m_error;
};

}  // namespace

// Float samples win if both kinds are present, and the other pointer is left null because the
// exporters choose their path by testing `halves`. The span borrows the image's memory.
PixelSpan PixelsOf(const RgbaImage& image) {
    if (image.rgb) return {nullptr, image.rgb.get(), image.PixelCount()};
    return {image.pixels.get(), nullptr, image.PixelCount()};
}

std::unique_ptr<Exporter> StartCheckImage(const std::string& imagePath, std::int32_t width, std::int32_t height,
                                          const PixelSpan& frame, unsigned threads, const std::string& sourceRecord,
                                          ThreadLender* lender) {
    return std::make_unique<CheckImageExport>(imagePath, width, height, frame, threads, sourceRecord, lender);
}

ExportResult WriteCheckImage(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& imagePath, unsigned threads) {
    // The same pixels go in twice: as the frame to encode, and through ExportWhole() to find the
    // ranges.
    return ExportWhole(StartCheckImage(imagePath, width, height, PixelsOf(image), threads), image);
}

}  // namespace quorvel
