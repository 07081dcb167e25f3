// The three exporters on images built in memory: exact bytes, exact pixels; and the chunked,
// threaded writer that the text and binary ones share.
#include "conversion/write/ChunkedWriter.h"
#include "conversion/write/Exporters.h"
#include "conversion/write/FloatText.h"
#include "conversion/HalfTables.h"
#include "conversion/write/PngEncoder.h"
#include "os/OutputFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <zlib.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

using test::DecodePng;
using test::HalfFromBits;
using test::ReadFileBytes;
using test::ScratchDir;

RgbaImage MakeImage(int width, int height, const std::vector<Imf::Rgba>& pixels) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    image.pixels = AllocatePixelArray(pixels.size());
    std::copy(pixels.begin(), pixels.end(), image.pixels.get());
    return image;
}

// The 2 × 1 example of docs/formats.md: pixels (1, 0.5, 0) and (0.25, 2, −1).
RgbaImage TwoByOne() {
    return MakeImage(2, 1, {Imf::Rgba(1.0f, 0.5f, 0.0f, 1.0f), Imf::Rgba(0.25f, 2.0f, -1.0f, 0.0f)});
}

// A half widened to float by hand, from the IEEE-754 layouts alone.
std::uint32_t WidenedBits(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t fraction = h & 0x3ffu;
    if (exponent == 0x1f) return sign | 0x7f800000u | (fraction << 13);  // inf, NaN: payload kept
    if (exponent != 0) return sign | ((exponent + 112) << 23) | (fraction << 13);
    if (fraction == 0) return sign;
    int shift = 0;  // subnormal half: normalise
    while (!(fraction & 0x400u)) {
        fraction <<= 1;
        ++shift;
    }
    return sign | (static_cast<std::uint32_t>(113 - shift) << 23) | ((fraction & 0x3ffu) << 13);
}

// printf's "%f" of `value`, as the C library writes it on Linux. The Windows runtimes drop or
// decorate a NaN's sign ("nan", "-nan(ind)"), while the outputs are the same on every platform.
std::string PrintfF(double value) {
#ifdef _WIN32
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

TEST(HalfTables, TextMatchesPrintfForEveryHalf) {
    const auto& table = HalfTextTable();
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        float value;
        const std::uint32_t word = WidenedBits(static_cast<std::uint16_t>(bits));
        std::memcpy(&value, &word, 4);
        ASSERT_EQ(std::string(table[bits].text, table[bits].length), PrintfF(value)) << "half bits " << bits;
        char text[16];  // small images are formatted without the table
        ASSERT_EQ(std::string(text, PutHalfText(static_cast<std::uint16_t>(bits), text)), PrintfF(value))
            << "half bits " << bits;
    }
}

// printf's "%f" of the float widened to double. MinGW's own printf prints the exact value, as
// glibc's does; the Windows C library stops at 17 significant digits.
std::string PrintfFloat(float value) {
#ifdef _WIN32
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    char text[64];
    __mingw_snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
#else
    return PrintfF(static_cast<double>(value));
#endif
}

float FloatFromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The float text, with the half table and without, against printf for one float and its
// negative.
void ExpectFloatTextIsPrintfs(std::uint32_t bits) {
    const auto& halves = HalfTextTable();
    for (std::uint32_t word : {bits, bits ^ 0x80000000u}) {
        const float value = FloatFromBits(word);
        const std::string expected = PrintfFloat(value);
        char text[kFloatTextRoom];
        ASSERT_EQ(std::string(text, PutFloatText(value, text)), expected) << "float bits " << std::hex << word;
        ASSERT_EQ(std::string(text, PutFloatText(value, text, halves.data())), expected)
            << "float bits " << std::hex << word;
    }
}

TEST(FloatText, MatchesPrintfForEveryKindOfFloat) {
    const float tie7th = 0.0000005f;  // not exactly 5e-7: printf rounds the exact value
    const std::uint32_t cases[] = {
        0x00000000,  // zero (and -0.000000)
        0x00000001,
        0x00000002,
        0x007fffff,  // subnormals
        0x00800000,
        0x0d800000,
        0x2a000000,  // tiny normals, 2^-36 near the limit of the exact path
        0x29800000,
        0x29ffffff,
        0x2a7fffff,  // around 2^-44, where the exact path begins
        0x35000000,
        0x35000001,
        0x34ffffff,  // 2^-21 (4.77e-7) and its neighbours: round to 0 or 1e-6
        0x35800000,
        0x358637bd,
        0x358637be,  // 2^-20, and about 1e-6
        std::bit_cast<std::uint32_t>(tie7th),
        0x3c000000,  // 0.0078125: a tie at the 7th decimal, to even (…812)
        0x3cc00000,
        0x3f810000,  // 0.0234375, 1.0078125: ties rounding up, to even
        0x3b000000,
        0x3a800000,
        0x39800000,  // 2^-9, 2^-10, 2^-12: more digits than six
        0x3f7fffff,
        0x3f7ffffe,
        0x3f7ffff8,  // just below 1: carries into the integer part
        0x411fffff,
        0x41200000,
        0x4479ffff,  // below 10, 10, below 1000
        0x497423fe,
        0x49742400,
        0x4b7fffff,  // 999999.9, 1000000, 2^24 − 1
        0x4b800000,
        0x4b800001,  // 2^24, 2^24 + 2
        0x5f7fffff,
        0x5f800000,
        0x5f800001,  // around 2^64, where the general path begins
        0x5effffff,
        0x5e800000,  // just below, on the exact path
        0x7f7fffff,
        0x7e967699,  // FLT_MAX, 1e38
        0x7f800000,  // inf
        0x7fc00000,
        0x7fc00001,
        0x7f800001,
        0x7fbfffff,
        0x7fffffff,  // quiet and signalling NaNs, payloads
        0x3f800000,
        0x3f000000,
        0x3dcccccd,
        0x40490fdb,  // 1, 0.5, 0.1, pi
        0x477fe000,
        0x387fc000,
        0x38800000,
        0x33800000,  // halves: 65504, below and at 2^-14, 2^-24
        0x477fe001,
        0x477ff000,  // not halves, near the largest
    };
    for (std::uint32_t bits : cases) ExpectFloatTextIsPrintfs(bits);
    // Every exponent with the fraction's extremes and a middle.
    for (std::uint32_t biased = 0; biased < 256; ++biased)
        for (std::uint32_t fraction : {0u, 1u, 0x400000u, 0x1000u, 0x2000u, 0x7fe000u, 0x7fffffu})
            ExpectFloatTextIsPrintfs(biased << 23 | fraction);
}

TEST(FloatText, MatchesPrintfOnRandomBitPatterns) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kPatterns = 200000;  // the instrumented C library's printf is slow
#else
    constexpr int kPatterns = 10000000;
#endif
    std::mt19937 random(21);
    for (int i = 0; i < kPatterns; ++i) {
        const std::uint32_t bits = static_cast<std::uint32_t>(random());
        // Half of them with the exponent drawn from the values pictures hold, 2^-20 to 2^20.
        const std::uint32_t word = i % 2 ? bits
                                         : (bits & 0x807fffffu) |
                                               ((107 + static_cast<std::uint32_t>(random()) % 41) << 23);
        const float value = FloatFromBits(word);
        const std::string expected = PrintfFloat(value);
        char text[kFloatTextRoom];
        ASSERT_EQ(std::string(text, PutFloatText(value, text, i % 3 ? HalfTextTable().data() : nullptr)), expected)
            << "float bits " << std::hex << word;
    }
}

TEST(HalfTables, WideningKeepsEveryBitPattern) {
    const auto& bytes = HalfLittleEndianTable();
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        const std::uint32_t word = WidenedBits(static_cast<std::uint16_t>(bits));
        const std::array<std::uint8_t, 4> expected = {
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
        ASSERT_EQ(bytes[bits], expected) << "half bits " << bits;
    }
}

TEST(TextExport, WritesTheWorkedExample) {
    ScratchDir dir;
    const std::string path = dir.File("a_txt.txt");
    ASSERT_TRUE(WriteTextExport(TwoByOne(), 2, 1, path).ok());
    EXPECT_EQ(ReadFileBytes(path), test::kWorkedExampleText);
}

TEST(TextExport, PrintsEdgeSamples) {
    struct Case {
        std::uint16_t bits;
        const char* text;
    };
    const Case cases[] = {
        {0x8000, "-0.000000"},     // negative zero
        {0x7bff, "65504.000000"},  // largest finite half
        {0x0001, "0.000000"},      // smallest positive half
        {0x2e66, "0.099976"},      // 0.1 as the nearest half
        {0x7c00, "inf"},          {0xfc00, "-inf"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.File("e_txt.txt");
        const half h = HalfFromBits(c.bits);
        Imf::Rgba pixel;
        pixel.r = h;
        pixel.g = h;
        pixel.b = h;
        ASSERT_TRUE(WriteTextExport(MakeImage(1, 1, {pixel}), 1, 1, path).ok());
        const std::string t = c.text;
        EXPECT_EQ(ReadFileBytes(path), "1;1\r\n" + t + ";" + t + ";" + t + "\r\n") << c.text;
    }
}

TEST(TextExport, LinesFollowRowMajorOrderAcrossBufferChunks) {
    // Enough pixels to cross the output buffer several times.
    const int width = 701, height = 193;
    std::vector<Imf::Rgba> pixels;
    std::mt19937 random(7);
    for (int i = 0; i < width * height; ++i)
        pixels.emplace_back(HalfFromBits(random() & 0x7bff), HalfFromBits(random() & 0xffff), half(float(i % 2048)),
                            1.0f);
    ScratchDir dir;
    const std::string path = dir.File("big_txt.txt");
    ASSERT_TRUE(WriteTextExport(MakeImage(width, height, pixels), width, height, path).ok());

    std::string expected = "701;193\r\n";
    for (const Imf::Rgba& p : pixels)
        expected += PrintfF(float(p.r)) + ";" + PrintfF(float(p.g)) + ";" + PrintfF(float(p.b)) + "\r\n";
    EXPECT_TRUE(ReadFileBytes(path) == expected);
}

TEST(TextExport, ReplacesAnExistingLongerFile) {
    ScratchDir dir;
    const std::string path = dir.File("r_txt.txt");
    test::WriteFileBytes(path, std::string(4096, 'x'));
    ASSERT_TRUE(WriteTextExport(TwoByOne(), 2, 1, path).ok());
    EXPECT_EQ(ReadFileBytes(path).size(), 62u);
}

TEST(BinaryExport, WritesTheWorkedExample) {
    ScratchDir dir;
    const std::string path = dir.File("a_bin.bytes");
    ASSERT_TRUE(WriteBinaryExport(TwoByOne(), 2, 1, path).ok());
    const unsigned char expected[] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // width, height
                                      0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xBF};
    EXPECT_EQ(ReadFileBytes(path), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(BinaryExport, StoresEveryPatternInRowMajorOrder) {
    // 256 × 256 pixels: every half bit pattern once as r, reversed as g, rotated as b.
    const int side = 256;
    std::vector<Imf::Rgba> pixels;
    for (std::uint32_t i = 0; i < 65536; ++i)
        pixels.emplace_back(HalfFromBits(std::uint16_t(i)), HalfFromBits(std::uint16_t(65535 - i)),
                            HalfFromBits(std::uint16_t(i * 40503u)), HalfFromBits(0x3c00));
    ScratchDir dir;
    const std::string path = dir.File("all_bin.bytes");
    ASSERT_TRUE(WriteBinaryExport(MakeImage(side, side, pixels), side, side, path).ok());
    const std::string bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 8u + 12u * 65536u);
    auto word = [&bytes](std::size_t offset) {
        return std::uint32_t(std::uint8_t(bytes[offset])) | std::uint32_t(std::uint8_t(bytes[offset + 1])) << 8 |
               std::uint32_t(std::uint8_t(bytes[offset + 2])) << 16 |
               std::uint32_t(std::uint8_t(bytes[offset + 3])) << 24;
    };
    EXPECT_EQ(word(0), 256u);
    EXPECT_EQ(word(4), 256u);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(word(8 + 12 * i), WidenedBits(pixels[i].r.bits())) << i;
        ASSERT_EQ(word(12 + 12 * i), WidenedBits(pixels[i].g.bits())) << i;
        ASSERT_EQ(word(16 + 12 * i), WidenedBits(pixels[i].b.bits())) << i;
    }
}

TEST(BinaryExport, OnePixelIsTwentyBytesAndNegativeZeroKeepsItsSign) {
    ScratchDir dir;
    const std::string path = dir.File("z_bin.bytes");
    ASSERT_TRUE(WriteBinaryExport(MakeImage(1, 1, {Imf::Rgba(HalfFromBits(0x8000), 0, 0, 0)}), 1, 1, path).ok());
    const std::string bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(8, 4), std::string("\x00\x00\x00\x80", 4));
}

// The check image's value for a sample, computed the long way round.
std::uint8_t ExpectedStretch(float v, float min, float max) {
    volatile float numerator = v - min;
    volatile float range = max - min;
    volatile float quotient = numerator / range;
    volatile float d = quotient * 255.0f;
    if (std::isnan(d)) return 0;
    return static_cast<std::uint8_t>(std::trunc(d));
}

struct CheckCase {
    const char* name;
    int width, height;
    std::vector<Imf::Rgba> pixels;
    std::vector<std::uint8_t> rgb;  // expected decoded bytes
};

TEST(CheckImage, StretchesEachChannelOnItsOwn) {
    const float inf = std::numeric_limits<float>::infinity();
    const half nan = HalfFromBits(0x7e00);
    const std::vector<CheckCase> cases = {
        {"r = 0, 4, 1", 3, 1, {{0, 0, 0, 1}, {4, 0, 0, 1}, {1, 0, 0, 1}}, {0, 0, 0, 255, 0, 0, 63, 0, 0}},
        {"constant channels", 2, 1, {{1, 1, 1, 1}, {1, 1, 1, 1}}, {0, 0, 0, 0, 0, 0}},
        {"one pixel", 1, 1, {{0.3f, 7, -2, 1}}, {0, 0, 0}},
        {"first pixel holds the only minimum",
         3,
         1,
         {{-1, 5, 0, 1}, {0, 6, 0, 1}, {1, 5, 1, 1}},
         {0, 0, 0, 127, 255, 0, 255, 0, 255}},
        {"independent ranges", 2, 1, {{0, 0, 0, 1}, {1, 100, 0.5f, 1}}, {0, 0, 0, 255, 255, 255}},
        {"+inf in a channel", 3, 1, {{0, 0, 0, 1}, {1, 1, 1, 1}, {inf, 2, 0, 1}}, {0, 0, 0, 0, 127, 255, 0, 255, 0}},
        {"-inf in a channel", 3, 1, {{-inf, 0, 0, 1}, {0, 1, 0, 1}, {1, 2, 0, 1}}, {0, 0, 0, 0, 127, 0, 0, 255, 0}},
        {"all NaN", 2, 1, {{nan, 0, 0, 1}, {nan, 1, 0, 1}}, {0, 0, 0, 0, 255, 0}},
        {"NaN beside numbers", 3, 1, {{0, 0, 0, 1}, {nan, 0, 0, 1}, {2, 0, 0, 1}}, {0, 0, 0, 0, 0, 0, 255, 0, 0}},
        {"a negative NaN beside numbers",
         3,
         1,
         {{-1, 0, 0, 1}, {HalfFromBits(0xfe00), 0, 0, 1}, {1, 0, 0, 1}},
         {0, 0, 0, 0, 0, 0, 255, 0, 0}},
        {"negative numbers, the largest magnitude lowest",
         3,
         1,
         {{-2, 0, 0, 1}, {-0.5f, 0, 0, 1}, {-1, 0, 0, 1}},
         {0, 0, 0, 255, 0, 0, 170, 0, 0}},
        {"-0 and +0 below a number",
         3,
         1,
         {{HalfFromBits(0x8000), 0, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 1}},
         {0, 0, 0, 0, 0, 0, 255, 0, 0}},
        {"subnormals",
         3,
         1,
         {{HalfFromBits(0x0002), 0, 0, 1}, {HalfFromBits(0x0001), 0, 0, 1}, {HalfFromBits(0x0003), 0, 0, 1}},
         {127, 0, 0, 0, 0, 0, 255, 0, 0}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.File("c_checkimage.png");
        ASSERT_TRUE(WriteCheckImage(MakeImage(c.width, c.height, c.pixels), c.width, c.height, path).ok());
        const test::DecodedPng png = DecodePng(path);
        EXPECT_EQ(png.width, std::uint32_t(c.width));
        EXPECT_EQ(png.height, std::uint32_t(c.height));
        EXPECT_EQ(png.rgb, c.rgb);
    }
}

// Small images are stretched sample by sample, large ones (from 65,536 pixels) through a table
// per channel, and compressed in pieces on several threads from a few megabytes; all must give
// the formula's values.
TEST(CheckImage, MatchesTheFormulaOnOddSizedNoisyImages) {
    const std::pair<int, int> sizes[] = {{113, 157}, {263, 257}, {1201, 1403}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        std::mt19937 random(11);
        std::vector<Imf::Rgba> pixels;
        for (int i = 0; i < width * height; ++i)
            pixels.emplace_back(HalfFromBits(random() & 0x7bff), half(float(random() % 1000) / 7.0f - 50.0f),
                                HalfFromBits(0x8000 | (random() & 0x3fff)), 1.0f);
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (const Imf::Rgba& p : pixels) {
            const float v[3] = {p.r, p.g, p.b};
            for (int c = 0; c < 3; ++c) lo[c] = std::min(lo[c], v[c]), hi[c] = std::max(hi[c], v[c]);
        }
        const RgbaImage image = MakeImage(width, height, pixels);
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            ScratchDir dir;
            const std::string path = dir.File("n_checkimage.png");
            ASSERT_TRUE(WriteCheckImage(image, width, height, path, threads).ok());
            const test::DecodedPng png = DecodePng(path);
            ASSERT_EQ(png.rgb.size(), pixels.size() * 3);
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const float v[3] = {pixels[i].r, pixels[i].g, pixels[i].b};
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(png.rgb[i * 3 + c], ExpectedStretch(v[c], lo[c], hi[c]))
                        << "pixel " << i << " channel " << c;
            }
        }
    }
}

// NaNs of either sign and any payload are left out of a channel's range wherever they fall in a
// larger image, and the lowest and highest values count wherever they fall, the last pixels
// among them.
TEST(CheckImage, LeavesOutNaNsOfEitherSignWhereverTheyFall) {
    const int width = 67, height = 31;
    std::mt19937 random(5);
    auto finite = [&random] {  // any half but the infinities and NaNs
        for (;;)
            if (const std::uint16_t bits = random() & 0xffff; (bits & 0x7c00) != 0x7c00) return HalfFromBits(bits);
    };
    auto nan = [&random] { return HalfFromBits((random() & 0x8000) | 0x7c00 | (1 + random() % 0x3ff)); };
    const half blueNaN = HalfFromBits(0xfd00);
    std::vector<Imf::Rgba> pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.emplace_back(i % 7 == 0 || i == width * height - 1 ? nan() : finite(),
                            half(float(int(random() % 2001) - 1000) / 8.0f), blueNaN, 1.0f);
    // Blue is a NaN but for its lowest value early on and its highest in the last pixel.
    pixels[40].b = -3.0f;
    pixels[width * height - 2].b = 6.0f;
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (const Imf::Rgba& p : pixels) {
        const float v[3] = {p.r, p.g, p.b};
        for (int c = 0; c < 3; ++c)
            if (!std::isnan(v[c])) lo[c] = std::min(lo[c], v[c]), hi[c] = std::max(hi[c], v[c]);
    }
    ScratchDir dir;
    const std::string path = dir.File("n_checkimage.png");
    ASSERT_TRUE(WriteCheckImage(MakeImage(width, height, pixels), width, height, path).ok());
    const test::DecodedPng png = DecodePng(path);
    ASSERT_EQ(png.rgb.size(), pixels.size() * 3);
    EXPECT_EQ(png.rgb[40 * 3 + 2], 0);
    EXPECT_EQ(png.rgb[(pixels.size() - 2) * 3 + 2], 255);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const float v[3] = {pixels[i].r, pixels[i].g, pixels[i].b};
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(png.rgb[i * 3 + c], ExpectedStretch(v[c], lo[c], hi[c])) << "pixel " << i << " channel " << c;
    }
}

// The zlib stream of a PNG file's IDAT chunks inflated by zlib itself, which checks its Adler-32:
// the filtered rows, or "" when the stream is not one whole valid stream.
std::string InflatedImageData(const std::string& png) {
    std::string stream;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(png[i])}; };
        const std::uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (png.compare(at + 4, 4, "IDAT") == 0) stream += png.substr(at + 8, length);
        at += 12 + length;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return "";
    std::string out;
    char buffer[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? out : "";
}

// Rows deflated in pieces on several threads join into one stream of the same pixels: one piece,
// several in one round, several rounds, more threads than rows; the pieces' sizes never a
// multiple of anything in particular.
TEST(PngEncoder, PiecesJoinIntoOneStreamOfTheSamePixels) {
    struct Case {
        std::uint32_t width, height;
        unsigned threads;
        std::size_t minPieceBytes;
        bool severalPieces;
    };
    const Case cases[] = {
        {1, 1, 4, 1, false},                                   // one row: one piece
        {97, 61, 1, 1000, false},                              // one thread
        {97, 61, 4, 1'000'000, false},                         // below the smallest piece
        {97, 61, 3, 1000, true},                               // three pieces in one round
        {5, 2, 4, 1, true},                                    // more threads than rows
        {3001, 2003, 2, PngRgbEncoder::kMinPieceBytes, true},  // 18 MB: nine pieces on two threads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.threads << " threads");
        // Smooth ramps with noise in the low bits, so that deflate finds matches and literals.
        std::vector<std::uint8_t> rgb(std::size_t{c.width} * c.height * 3);
        std::mt19937 random(c.width);
        for (std::size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = static_cast<std::uint8_t>(i / 3 % c.width / 16 + i % 3 * 40 + (random() & 3));
        ScratchDir dir;
        const std::string path = dir.File("p.png");
        PngRgbEncoder encoder(path, c.width, c.height);
        const unsigned pieces = encoder.WriteAllRows(
            [&](std::uint32_t y, std::uint8_t* row) {
                std::memcpy(row, &rgb[std::size_t{y} * c.width * 3], c.width * 3);
            },
            c.threads, c.minPieceBytes);
        ASSERT_TRUE(encoder.Finish()) << encoder.error();
        EXPECT_EQ(pieces > 1, c.severalPieces) << pieces << " pieces";
        const test::DecodedPng png = DecodePng(path);
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
        EXPECT_TRUE(png.rgb == rgb);
        EXPECT_EQ(InflatedImageData(ReadFileBytes(path)).size(), std::size_t{c.height} * (3 * c.width + 1));
    }
}

TEST(CheckImage, EncodesRowsWiderThanAMillionPixels) {
    const int width = 1'000'003;
    std::vector<Imf::Rgba> pixels(width, Imf::Rgba(0, 0, 0, 1));
    pixels[width - 1] = Imf::Rgba(1, 2, 3, 1);
    ScratchDir dir;
    const std::string path = dir.File("w_checkimage.png");
    ASSERT_TRUE(WriteCheckImage(MakeImage(width, 1, pixels), width, 1, path).ok());
    const test::DecodedPng png = DecodePng(path);
    ASSERT_EQ(png.width, std::uint32_t(width));
    EXPECT_EQ(png.rgb[0], 0);
    EXPECT_EQ(png.rgb[std::size_t(width) * 3 - 1], 255);
}

using WriteOutput = std::function<ExportResult(const RgbaImage&, const std::string&)>;

// An exporter fed the image in uneven pieces, as a streamed run feeds it its strips.
ExportResult InPieces(std::unique_ptr<Exporter> exporter, const RgbaImage& image) {
    const PixelSpan all = PixelsOf(image);
    for (std::size_t first = 0, n = 1; first < all.count; first += n, n = n * 5 + 7)
        exporter->Append(all.Part(first, std::min(n, all.count - first)));
    exporter->Complete();
    return exporter->PutInPlace();
}

// Each exporter, fed the whole image at once and in pieces.
const std::vector<std::pair<const char*, WriteOutput>>& AllExporters() {
    static const std::vector<std::pair<const char*, WriteOutput>> exporters = {
        {"text", [](const RgbaImage& i, const std::string& p) { return WriteTextExport(i, i.width, i.height, p); }},
        {"text, in pieces",
         [](const RgbaImage& i, const std::string& p) { return InPieces(StartTextExport(p, i.width, i.height), i); }},
        {"binary", [](const RgbaImage& i, const std::string& p) { return WriteBinaryExport(i, i.width, i.height, p); }},
        {"binary, in pieces",
         [](const RgbaImage& i, const std::string& p) { return InPieces(StartBinaryExport(p, i.width, i.height), i); }},
        {"check image",
         [](const RgbaImage& i, const std::string& p) { return WriteCheckImage(i, i.width, i.height, p); }},
        {"check image, in pieces",
         [](const RgbaImage& i, const std::string& p) {
             return InPieces(StartCheckImage(p, i.width, i.height, PixelsOf(i), 2), i);
         }},
    };
    return exporters;
}

// Large enough for several of the writers' chunks.
RgbaImage Noisy(int width, int height) {
    std::mt19937 random(5);
    std::vector<Imf::Rgba> pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.emplace_back(HalfFromBits(random() & 0xffff), HalfFromBits(random() & 0x7bff), half(float(i % 97)),
                            1.0f);
    return MakeImage(width, height, pixels);
}

TEST(Exporters, PiecesWriteTheSameBytes) {
    const RgbaImage image = Noisy(301, 257);
    ScratchDir dir;
    const std::string whole = dir.File("whole"), pieces = dir.File("pieces");
    for (const auto& [name, write] : AllExporters()) {
        SCOPED_TRACE(name);
        const std::string kind = std::string(name).substr(0, std::string(name).find(','));
        ASSERT_TRUE(
            write(image, std::string(name).find("pieces") == std::string::npos ? whole + kind : pieces + kind).ok());
    }
    for (const char* kind : {"text", "binary"})
        EXPECT_TRUE(ReadFileBytes(whole + kind) == ReadFileBytes(pieces + kind)) << kind;
    EXPECT_TRUE(test::DecodePng(whole + "check image").rgb == test::DecodePng(pieces + "check image").rgb);
}

// A long span formatted on borrowed threads, each writing the chunks it formatted in turn: the
// same bytes as one thread writes, whole or in pieces (the last pieces long enough to be shared).
TEST(TextExport, HelpersWriteTheSameBytes) {
    const RgbaImage image = Noisy(701, 600);
    ScratchDir dir;
    const std::string one = dir.File("one"), shared = dir.File("shared");
    ASSERT_TRUE(WriteTextExport(image, image.width, image.height, one).ok());
    NewThreads lender;
    for (const unsigned helpers : {1u, 2u}) {
        SCOPED_TRACE(helpers);
        ASSERT_TRUE(ExportWhole(StartTextExport(shared, image.width, image.height, &lender, helpers), image).ok());
        EXPECT_TRUE(ReadFileBytes(shared) == ReadFileBytes(one)) << "whole";
        ASSERT_TRUE(InPieces(StartTextExport(shared, image.width, image.height, &lender, helpers), image).ok());
        EXPECT_TRUE(ReadFileBytes(shared) == ReadFileBytes(one)) << "in pieces";
    }
}

// However the bytes come (a few at a time, filled in place, in large pieces that go to the
// system where they are but for their unaligned tails, flushed half-way), the file holds them
// all, in order, and a flush puts every one of them in the file.
TEST(OutputFile, KeepsEveryByteInOrderWhateverTheSizesOfItsWrites) {
    constexpr std::size_t kBuffer = OutputFile::kBufferSize, kAlign = OutputFile::kWriteAlignment;
    enum Kind { Small, Large, Filled, Flush };
    struct Step {
        Kind kind;
        std::size_t size;
    };
    const std::vector<std::vector<Step>> cases = {
        {{Small, 5}, {Large, 3 * kAlign}, {Small, 7}},                      // a large write behind buffered bytes
        {{Large, kAlign}, {Large, kAlign + 1}, {Large, 5 * kAlign - 1}},    // tails of every length
        {{Small, 100}, {Filled, kBuffer}, {Filled, kBuffer}, {Filled, 3}},  // full rooms after kept tails
        {{Filled, kBuffer - 1}, {Small, kAlign + 2}, {Filled, kBuffer}},
        {{Small, 3}, {Flush, 0}, {Large, 2 * kAlign}, {Flush, 0}, {Filled, kBuffer}, {Large, 4 * kBuffer + 17}},
    };
    ScratchDir dir;
    std::mt19937 random(11);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        const std::string path = dir.File("out" + std::to_string(c));
        std::string expected;
        OutputFile file(path);
        for (const Step& step : cases[c]) {
            std::string bytes(step.size, '\0');
            for (char& byte : bytes) byte = static_cast<char>(random());
            expected += bytes;
            switch (step.kind) {
            case Small:
                for (std::size_t at = 0; at < bytes.size(); at += 1000)
                    file.Write(bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at));
                break;
            case Large: file.Write(bytes.data(), bytes.size()); break;
            case Filled: {
                char* room = file.Reserve(bytes.size());
                std::memcpy(room, bytes.data(), bytes.size());
                file.Commit(room + bytes.size());
                break;
            }
            case Flush:
                file.FlushBuffer();
                EXPECT_TRUE(ReadFileBytes(file.temporaryPath()) == expected);
                break;
            }
        }
        ASSERT_TRUE(file.Close()) << file.error();
        EXPECT_TRUE(ReadFileBytes(path) == expected);
    }
}

#ifndef _WIN32
// The disk space a file holds, from its blocks.
std::uint64_t BytesOnDisk(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return 0;
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Room taken in advance that the file does not fill goes back when it closes, and bytes beyond
// the room are kept as any others. (Where the file system takes no room in advance, both hold
// trivially.)
TEST(OutputFile, GivesBackTheRoomItTookAndDidNotFill) {
    struct Case {
        std::uint64_t room;
        std::size_t written;
    };
    const std::vector<Case> cases = {
        {std::uint64_t{16} << 20, 100 * 1000},           // much less than the room
        {std::uint64_t{1} << 20, 3 * 1000 * 1000},       // more than the room
        {std::uint64_t{2} << 20, std::size_t{2} << 20},  // the room exactly
    };
    ScratchDir dir;
    std::mt19937 random(3);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        const std::string path = dir.File("out" + std::to_string(c));
        std::string expected(cases[c].written, '\0');
        for (char& byte : expected) byte = static_cast<char>(random());
        OutputFile file(path);
        file.ReserveRoom(cases[c].room);
        for (std::size_t at = 0; at < expected.size(); at += 70000)
            file.Write(expected.data() + at, std::min<std::size_t>(70000, expected.size() - at));
        ASSERT_TRUE(file.Close()) << file.error();
        EXPECT_TRUE(ReadFileBytes(path) == expected);
        // A file system may round up to its blocks, and no further.
        EXPECT_LE(BytesOnDisk(path), expected.size() + (std::uint64_t{1} << 16));
    }
}

// The text takes room for lines of numbers; one of "nan" and "inf" is shorter, and the rest of
// its room goes back.
TEST(Exporters, ATextShorterThanItsRoomGivesTheRestBack) {
    ScratchDir dir;
    const int width = 640, height = 480;
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width) * height,
                                  Imf::Rgba(HalfFromBits(0x7e00), HalfFromBits(0x7c00), HalfFromBits(0xfc00), 1.0f));
    const RgbaImage image = MakeImage(width, height, pixels);
    const std::string path = dir.File("nan.txt");
    ASSERT_TRUE(WriteTextExport(image, width, height, path).ok());
    const std::string text = ReadFileBytes(path);
    EXPECT_EQ(text.size(), std::string("640;480\r\n").size() + pixels.size() * std::string("nan;inf;-inf\r\n").size());
    EXPECT_LE(BytesOnDisk(path), text.size() + (std::uint64_t{1} << 16));
}
#endif

// What the formatting throws (no memory for it, say) is the caller's; the output then leaves the
// earlier file as it was and no temporary once it goes.
TEST(ChunkedWriter, AFailingAppendLeavesTheEarlierFile) {
    ScratchDir dir;
    const std::string path = dir.File("out");
    test::WriteFileBytes(path, "earlier");
    {
        const auto exporter = MakeChunkedExport(
            path, "h", 1, 16, [](const Imf::Rgba*, std::size_t, char*) -> char* { throw std::bad_alloc(); }, 16,
            [](const float*, std::size_t, char* out) { return out; }, 0);
        const RgbaImage image = Noisy(4, 4);
        EXPECT_THROW(exporter->Append(PixelsOf(image)), std::bad_alloc);
    }
    EXPECT_EQ(test::FilesIn(dir.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(ReadFileBytes(path), "earlier");
}

TEST(Exporters, ReportTheSystemsReasonAndLeaveNothingBehind) {
    ScratchDir dir;
    const RgbaImage image = Noisy(301, 257);
    for (const auto& [name, write] : AllExporters()) {
        SCOPED_TRACE(name);
        // A folder where the file should go is refused, and stays as it was.
        const std::string blocked = dir.File("blocked");
        std::filesystem::create_directory(blocked);
        EXPECT_EQ(write(image, blocked).error, "Is a directory");
        EXPECT_TRUE(std::filesystem::is_empty(blocked));

        EXPECT_EQ(write(image, dir.File("missing/x")).error, "No such file or directory");
        std::filesystem::remove(blocked);
    }
}

#ifndef _WIN32
TEST(Exporters, AFullDiskLeavesTheEarlierFileAsItWasAndNoTemporary) {
    const RgbaImage image = Noisy(301, 257);
    for (const auto& [name, write] : AllExporters()) {
        SCOPED_TRACE(name);
        const auto outcome = test::InSmallFileSystem(256 << 10, [&, &write = write](const std::string& folder) {
            const std::string path = folder + "/full";
            test::WriteFileBytes(path, "earlier");
            test::FillFileSystem(folder, "filler", 0);
            std::string seen = write(image, path).error + "|" + ReadFileBytes(path);
            for (const std::string& file : test::FilesIn(folder)) seen += "|" + file;
            return seen;
        });
        if (!outcome) GTEST_SKIP() << "no file system of our own can be mounted here";
        EXPECT_EQ(*outcome, "No space left on device|earlier|filler|full");
    }
}

// Room the disk has not got is only not taken: a text shorter than the room it asked for is
// still written whole where its bytes fit.
TEST(Exporters, ATextThatFitsIsWrittenWhereItsRoomDoesNot) {
    const int width = 100, height = 100;
    const std::vector<Imf::Rgba> pixels(
        static_cast<std::size_t>(width) * height,
        Imf::Rgba(HalfFromBits(0x7e00), HalfFromBits(0x7e00), HalfFromBits(0x7e00), 1.0f));
    const RgbaImage image = MakeImage(width, height, pixels);
    const std::size_t bytes = std::string("100;100\r\n").size() + pixels.size() * std::string("nan;nan;nan\r\n").size();
    const auto outcome = test::InSmallFileSystem(256 << 10, [&](const std::string& folder) {
        const std::string path = folder + "/nan.txt";
        const ExportResult result = WriteTextExport(image, width, height, path);
        return result.error + "|" + std::to_string(ReadFileBytes(path).size());
    });
    if (!outcome) GTEST_SKIP() << "no file system of our own can be mounted here";
    EXPECT_EQ(*outcome, "|" + std::to_string(bytes));
}
#endif

}  // namespace
}  // namespace quorvel
