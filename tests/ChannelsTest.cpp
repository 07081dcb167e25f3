// Parts, layers, views and full float: the selection reads what the library's RGBA reader reads
// of that part, layer or view alone; names a file lacks are refused with what it has; a layer
// without R, G or B is converted with a warning; and full float carries the floats as stored.
#include "conversion/ConversionRun.h"
#include "conversion/read/ExrChannels.h"
#include "conversion/read/ExrLoader.h"
#include "cli/Listing.h"
#include "conversion/write/Exporters.h"
#include "tests/support/DamagedFiles.h"
#include "tests/support/LayeredFiles.h"
#include "tests/support/TestSupport.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfRgbaFile.h>
#include <ImfTiledInputFile.h>
#include <ImfTiledOutputFile.h>

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace quorvel {
namespace {

using test::ChannelFixture;
using test::PartFixture;
using test::ReadFileBytes;
using test::RecordingDebugOutput;
using test::ScratchDir;

// Channel `channel` (0 r, 1 g, 2 b) of pixel `i` as a float, from whichever array the read filled:
// a full-float read keeps the halves of a file the chunk decoder takes.
float SampleOf(const RgbaImage& image, std::size_t i, int channel) {
    if (image.rgb) return image.rgb[3 * i + static_cast<std::size_t>(channel)];
    const Imf::Rgba& pixel = image.pixels[i];
    return float(channel == 0 ? pixel.r : channel == 1 ? pixel.g : pixel.b);
}

RgbaImage Load(const std::string& path, const ChannelSelection& selection,
               std::vector<std::string>* warnings = nullptr) {
    RgbaImage image;
    std::int32_t width = 0, height = 0;
    RecordingDebugOutput debug;
    std::vector<std::string> ignored;
    ReadRgbaImage(path.c_str(), selection, image, width, height, debug, warnings ? *warnings : ignored);
    EXPECT_EQ(width, image.width);
    EXPECT_EQ(height, image.height);
    return image;
}

// What the library's RGBA reader gives for `layer` of a single-part file.
std::vector<Imf::Rgba> ReadWithLibrary(const std::string& path, const std::string& layer = "") {
    Imf::RgbaInputFile file(path.c_str(), layer);
    const Imath::Box2i w = file.dataWindow();
    const long width = w.max.x - w.min.x + 1, height = w.max.y - w.min.y + 1;
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width) * height);
    file.setFrameBuffer(pixels.data() - w.min.x - static_cast<long>(w.min.y) * width, 1,
                        static_cast<std::size_t>(width));
    file.readPixels(w.min.y, w.max.y);
    return pixels;
}

void ExpectSamePixels(const RgbaImage& image, const std::vector<Imf::Rgba>& expected) {
    ASSERT_TRUE(image.pixels);
    ASSERT_EQ(image.PixelCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_TRUE(test::SameBits(image.pixels[i], expected[i])) << "pixel " << i;
}

ChannelSelection Part(const std::string& part, const std::string& layer = "") {
    ChannelSelection selection;
    selection.part = part;
    selection.layer = layer;
    return selection;
}

double Wave(int x, int y) { return std::sin(x * 0.7 + y * 1.3) * 3.0; }

// Each part of a multi-part file, chosen by index or by name, reads exactly as the library's
// RGBA reader reads the same part written as a file of its own: RGB, luminance with subsampled
// chroma, tiles with a window away from the origin, a part with R alone.
TEST(Parts, EachPartReadsAsThePartAloneReads) {
    const std::vector<PartFixture> parts = {
        {"beauty", test::RgbChannels("", Imf::HALF, 0.5), 6, 4},
        {"luma",
         {{"Y", Imf::HALF, Wave},
          {"RY", Imf::HALF, Wave, 2},
          {"BY", Imf::HALF, [](int x, int y) { return -Wave(y, x); }, 2}},
         8,
         6},
        {"tiles", test::RgbChannels("", Imf::HALF, 0.25), 19, 11, -5, 7, true},
        {"red", {{"R", Imf::HALF, Wave}, {"Z", Imf::FLOAT, Wave}}, 5, 3},
        {"float", test::RgbChannels("", Imf::FLOAT, 1e5), 3, 3},
    };
    ScratchDir dir;
    const std::string file = dir.File("parts.exr");
    test::WriteParts(file, parts);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i].name);
        const std::string alone = dir.File("alone.exr");
        test::WriteParts(alone, {parts[i]});
        const std::vector<Imf::Rgba> expected = ReadWithLibrary(alone);
        ExpectSamePixels(Load(file, Part(std::to_string(i))), expected);
        ExpectSamePixels(Load(file, Part(parts[i].name)), expected);
    }
    // The first part by default, as the RGBA reader opens a multi-part file.
    test::WriteParts(dir.File("alone.exr"), {parts[0]});
    ExpectSamePixels(Load(file, {}), ReadWithLibrary(dir.File("alone.exr")));
}

TEST(Layers, ALayerReadsAsTheLibrarysReaderReadsIt) {
    ScratchDir dir;
    PartFixture part{"", test::RgbChannels("diffuse", Imf::HALF, 0.5)};
    part.channels.push_back({"specular.R", Imf::HALF, Wave});  // no G or B: they read as 0
    part.channels.push_back({"specular.G", Imf::FLOAT, [](int x, int) { return x * 0.1; }});
    part.channels.push_back({"R", Imf::HALF, [](int, int) { return 7.0; }});
    const std::string file = dir.File("layers.exr");
    test::WriteParts(file, {part});
    for (const char* layer : {"diffuse", "specular"}) {
        SCOPED_TRACE(layer);
        ExpectSamePixels(Load(file, Part("", layer)), ReadWithLibrary(file, layer));
    }
    const RgbaImage specular = Load(file, Part("", "specular"));
    EXPECT_EQ(float(specular.pixels[1].g), float(half(0.1f)));
    EXPECT_EQ(specular.pixels[1].b.bits(), 0);
    // Layers of a later part.
    test::WriteParts(file, {PartFixture{"first", test::RgbChannels("", Imf::HALF, 1)}, part});
    test::WriteParts(dir.File("alone.exr"), {part});
    ExpectSamePixels(Load(file, Part("1", "specular")), ReadWithLibrary(dir.File("alone.exr"), "specular"));
}

// A file's views: the default (first) view's channels unprefixed, another's as VIEW.R, a layer's
// in a view as LAYER.VIEW.R; in a multi-part file, the part whose view attribute is the one asked.
TEST(Views, EachViewAndLayerReadsItsOwnChannels) {
    ScratchDir dir;
    PartFixture part{"", test::RgbChannels("", Imf::HALF, 1)};
    for (auto& [layer, scale] :
         std::vector<std::pair<std::string, double>>{{"right", 2}, {"diffuse", 3}, {"diffuse.right", 4}})
        for (ChannelFixture& channel : test::RgbChannels(layer, Imf::HALF, scale)) part.channels.push_back(channel);
    part.multiView = {"left", "right"};
    const std::string file = dir.File("views.exr");
    test::WriteParts(file, {part});
    struct Case {
        const char* view;
        const char* layer;
        float red;  // of pixel 0: the scale of the channels read
    };
    const Case cases[] = {{"", "", 1},        {"left", "", 1},        {"right", "", 2},
                          {"", "diffuse", 3}, {"left", "diffuse", 3}, {"right", "diffuse", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.view) + "/" + c.layer);
        ChannelSelection selection = Part("", c.layer);
        selection.view = c.view;
        const RgbaImage image = Load(file, selection);
        EXPECT_EQ(float(image.pixels[0].r), c.red);
        EXPECT_EQ(float(image.pixels[0].b), 3 * c.red);
        selection.fullFloat = true;
        const RgbaImage floats = Load(file, selection);
        ASSERT_TRUE(floats.rgb || floats.pixels);
        EXPECT_EQ(SampleOf(floats, 0, 0), c.red);
        EXPECT_EQ(SampleOf(floats, 0, 2), 3 * c.red);
    }

    // Views as parts: --view picks the first part of that view.
    PartFixture left{"L", test::RgbChannels("", Imf::HALF, 1)}, right{"R", test::RgbChannels("", Imf::HALF, 5)};
    left.view = "left";
    right.view = "right";
    test::WriteParts(file, {left, right});
    ChannelSelection selection;
    selection.view = "right";
    EXPECT_EQ(float(Load(file, selection).pixels[0].r), 5.0f);
    selection.view = "left";
    EXPECT_EQ(float(Load(file, selection).pixels[0].r), 1.0f);
}

// What a file lacks is refused, naming the file and what it has; nothing is written for it.
TEST(Selection, UnknownNamesAreRefusedWithWhatTheFileHas) {
    ScratchDir dir;
    PartFixture beauty{"beauty", test::RgbChannels("diffuse", Imf::HALF, 1)};
    for (ChannelFixture& channel : test::RgbChannels("specular", Imf::HALF, 1)) beauty.channels.push_back(channel);
    PartFixture depth{"depth", {{"Z", Imf::FLOAT, Wave}}};
    PartFixture views{"views", test::RgbChannels("", Imf::HALF, 1)};
    views.multiView = {"left", "right"};
    const std::string file = dir.File("in.exr");
    test::WriteParts(file, {beauty, depth, views});
    struct Case {
        const char* part;
        const char* layer;
        const char* view;
        const char* message;
    };
    const Case cases[] = {
        {"3", "", "", "has no part 3; parts: 0 \"beauty\", 1 \"depth\", 2 \"views\""},
        {"diffuse", "", "", "has no part \"diffuse\"; parts: 0 \"beauty\", 1 \"depth\", 2 \"views\""},
        {"-1", "", "", "has no part \"-1\"; parts: 0 \"beauty\""},
        {"99999999999", "", "", "has no part \"99999999999\"; parts:"},
        {"", "glossy", "", "has no layer \"glossy\" in part 0; layers: diffuse, specular"},
        {"depth", "diffuse", "", "has no layer \"diffuse\" in part 1; it has no layers"},
        {"", "", "left", "has no view \"left\" in part 0; views: left, right"},
        {"2", "", "centre", "has no view \"centre\" in part 2; views: left, right"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RunOptions options;
        options.channels.part = c.part;
        options.channels.layer = c.layer;
        options.channels.view = c.view;
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(file, debug, options);
        EXPECT_EQ(report.outcome, ConversionReport::Outcome::InputUnreadable);
        EXPECT_EQ(report.inputError.find("\"" + file + "\" "), 0u) << report.inputError;
        EXPECT_NE(report.inputError.find(c.message), std::string::npos) << report.inputError;
        EXPECT_EQ(test::FilesIn(dir.path()), std::vector<std::string>{"in.exr"});
        EXPECT_THROW(Load(file, options.channels), SelectionError);
    }
}

// A default layer without R, G or B converts, to zeros, with a warning that says what the file has
// (and, on the command line, what could be chosen instead; a layer so chosen is refused: PassesTest).
TEST(Selection, ALayerWithoutRgbWarnsAndStillConverts) {
    ScratchDir dir;
    PartFixture layers{"", test::RgbChannels("diffuse", Imf::HALF, 1)};
    layers.channels.push_back({"specular.R", Imf::HALF, Wave});
    PartFixture depth{"", {{"Z", Imf::FLOAT, Wave}}};
    PartFixture luminance{"", {{"Y", Imf::HALF, Wave}}};
    PartFixture rgb{"", test::RgbChannels("", Imf::HALF, 1)};
    PartFixture alpha{"", {{"A", Imf::HALF, Wave}, {"diffuse.A", Imf::HALF, Wave}}};
    struct Case {
        PartFixture part;
        ChannelSelection selection;
        const char* warning;  // empty: none
        const char* hint;     // what the command line adds to it
    };
    const Case cases[] = {
        {layers,
         {},
         "no R, G or B channel in the default layer; layers: diffuse, specular",
         " (choose one with --layer, or three channels with --channels)"},
        {depth, {}, "no R, G or B channel in the default layer; channels: Z", " (choose three with --channels)"},
        {depth, Part("0"), "no R, G or B channel in the default layer; channels: Z", " (choose three with --channels)"},
        {alpha,
         {},
         "no R, G or B channel in the default layer; layers: diffuse",
         " (choose one with --layer, or three channels with --channels)"},
        {luminance, {}, "", ""},
        {rgb, {}, "", ""},
        {layers, Part("", "specular"), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        const std::string file = dir.File("in.exr");
        test::WriteParts(file, {c.part});
        RunOptions options;
        options.channels = c.selection;
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(file, debug, options);
        ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
        const std::vector<std::string> expected = *c.warning ? std::vector<std::string>{c.warning + std::string(c.hint)}
                                                             : std::vector<std::string>{};
        EXPECT_EQ(report.warnings, expected);
        EXPECT_EQ(WarningLines(report), *c.warning ? "\n" + std::string(c.warning) : "");
        if (*c.warning) {
            const std::string zeros = "0.000000;0.000000;0.000000\r\n";
            std::string text = "4;2\r\n";
            for (int i = 0; i < 8; ++i) text += zeros;
            EXPECT_EQ(ReadFileBytes(dir.File("in_txt.txt")), text);
        }
    }
    // In a later part, the part is named.
    const std::string file = dir.File("parts.exr");
    test::WriteParts(file, {PartFixture{"rgb", rgb.channels}, PartFixture{"depth", depth.channels}});
    std::vector<std::string> warnings;
    Load(file, Part("depth"), &warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{"no R, G or B channel in the default layer of part 1; channels: Z "
                                                 "(choose three with --channels)"});
}

std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }

float FloatFromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// A value's text as printf's "%f" prints it, and its four little-endian bytes.
std::string Printed(float v) {
#ifdef _WIN32
    // The Windows C library prints at most 17 significant digits and NaN in words of its own;
    // MinGW's own printf prints the exact value, as the C standard asks and glibc does.
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    char text[64];
    __mingw_snprintf(text, sizeof text, "%f", static_cast<double>(v));
#else
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
#endif
    return text;
}

std::string LittleEndian(float v) {
    const std::uint32_t word = Bits(v);
    return {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
            static_cast<char>(word >> 24)};
}

// The check image's value for v, computed here from the formula.
std::uint8_t Stretched(float v, float min, float max) {
    const float d = (v - min) / (max - min) * 255.0f;
    return std::isnan(d) ? 0 : static_cast<std::uint8_t>(d);
}

// Float channels arrive as stored; half ones widened, uint ones converted; the three outputs
// carry them: "%f" of the float widened to double, its exact bits, and the check image from them.
TEST(FullFloat, OutputsCarryTheStoredFloats) {
    // Values half cannot hold, and the largest and smallest floats.
    const float reds[] = {1e6f, 1e-8f, 65520.0f, 3.14159274f, -0.0f, FLT_MAX, -1e-45f, 0.1f};
    PartFixture part{"",
                     {{"R", Imf::FLOAT, [&reds](int x, int y) { return reds[y * 4 + x]; }},
                      {"G", Imf::HALF, [](int x, int y) { return x * 0.1 - y; }},
                      {"B", Imf::UINT, [](int x, int y) { return x == 0 ? 4294967295.0 : x + 16777216.0 * y; }}}};
    ScratchDir dir;
    const std::string file = dir.File("float.exr");
    test::WriteParts(file, {part});
    RunOptions options;
    options.channels.fullFloat = true;
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(file, debug, options);
    ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
    EXPECT_TRUE(report.warnings.empty());

    std::string text = "4;2\r\n";
    std::string binary = std::string("\4\0\0\0\2\0\0\0", 8);
    float samples[8][3];
    for (int i = 0; i < 8; ++i) {
        const int x = i % 4, y = i / 4;
        samples[i][0] = reds[i];
        samples[i][1] = float(half(float(x * 0.1 - y)));
        samples[i][2] = x == 0 ? 4294967296.0f : float(x + 16777216.0 * y);
        text += Printed(samples[i][0]) + ";" + Printed(samples[i][1]) + ";" + Printed(samples[i][2]) + "\r\n";
        for (float v : samples[i]) binary += LittleEndian(v);
    }
    EXPECT_EQ(ReadFileBytes(dir.File("float_txt.txt")), text);
    EXPECT_EQ(ReadFileBytes(dir.File("float_bin.bytes")), binary);
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 3; ++c) {
            float min = FLT_MAX, max = -FLT_MAX;
            for (const auto& pixel : samples) min = std::min(min, pixel[c]), max = std::max(max, pixel[c]);
            rgb.push_back(Stretched(samples[i][c], min, max));
        }
    EXPECT_EQ(test::DecodePng(dir.File("float_checkimage.png")).rgb, rgb);
    // The texts of the values that drove this: 65520 is inf as half, 1e-8 is 0 as half.
    EXPECT_NE(text.find("\r\n1000000.000000;0.000000;4294967296.000000\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n65520.000000;0.199951;2.000000\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n3.141593;"), std::string::npos) << text;

    // Without --float the same file is rounded to half: 65520 overflows to inf.
    ASSERT_TRUE(RunConversion(file, debug).Succeeded());
    EXPECT_NE(ReadFileBytes(dir.File("float_txt.txt")).find("\r\ninf;0.199951;2.000000\r\n"), std::string::npos);
}

// A frame tall enough for several strips is read strip by strip, in any order, each row into its
// place: a first part of halves (which the chunk decoder reads as halves), a later part and a first part of
// float, half and uint channels (the C++ reader's float read), each sample what the fixture wrote.
TEST(FullFloat, EveryStripOfATallFrameLandsInItsRows) {
    const int width = 4100, height = 300;
    auto wide = [](int x, int y) { return y * 1000.0 + x * 0.001 + 0.0001; };  // no half holds these
    auto halfValued = [](int x, int y) { return (y % 64) * 0.5 - x % 7; };
    auto whole = [](int x, int y) { return y * 7.0 + x + 3.0; };
    PartFixture halves{"halves", {{"R", Imf::HALF, halfValued}, {"G", Imf::HALF, wide}, {"B", Imf::HALF, whole}},
                       width,    height,
                       -3,       5};
    PartFixture mixed{"mixed", {{"R", Imf::FLOAT, wide}, {"G", Imf::HALF, halfValued}, {"B", Imf::UINT, whole}},
                      width,   height,
                      -3,      5};
    ScratchDir dir;
    const std::string parts = dir.File("parts.exr"), single = dir.File("mixed.exr");
    test::WriteParts(parts, {halves, mixed});
    test::WriteParts(single, {mixed});
    struct Case {
        const std::string* file;
        const char* part;
        const PartFixture* fixture;
    };
    const Case cases[] = {{&parts, "", &halves}, {&parts, "1", &mixed}, {&single, "", &mixed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.file + " part " + c.part);
        ChannelSelection selection = Part(c.part);
        selection.fullFloat = true;
        FrameReadOptions options;
        options.selection = &selection;
        RgbaImage image;
        RecordingDebugOutput debug;
        RgbaFrameReader reader(c.file->c_str(), image, debug, options);
        ASSERT_FALSE(reader.DecoderGaveUp());
        ASSERT_GE(reader.Strips(), 3u);
        const auto worker = reader.NewWorker();
        for (unsigned strip = reader.Strips(); strip-- > 0;) ASSERT_TRUE(reader.ReadStrip(*worker, strip));
        ASSERT_TRUE(image.rgb || image.pixels);
        ASSERT_EQ(image.PixelCount(), std::size_t{width} * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const ChannelFixture& channel = c.fixture->channels[static_cast<std::size_t>(ch)];
                    const double v = channel.value(x - 3, y + 5);
                    const float expected = channel.type == Imf::HALF ? float(half(static_cast<float>(v)))
                                           : channel.type == Imf::FLOAT
                                               ? static_cast<float>(v)
                                               : static_cast<float>(static_cast<std::uint32_t>(v));
                    const float got = SampleOf(image, static_cast<std::size_t>(y) * width + x, ch);
                    ASSERT_EQ(Bits(got), Bits(expected)) << "x " << x << ", y " << y << ", channel " << ch;
                }
    }
}

// Under --float a half file's outputs are the default's, byte for byte, every pattern included
// (NaNs keep their payloads, signalling ones too), by one thread or several.
TEST(FullFloat, AHalfFileComesOutAsWithoutIt) {
    std::mt19937 random(11);
    const int width = 301, height = 300;  // enough pixels for several threads to write
    test::ExrFixture fixture = test::ExrFixture::Generated(width, height, [&](int x, int y) {
        const std::uint16_t special[] = {0x7c01, 0xfe00, 0x7c00, 0xfc00, 0x8000, 0x0001, 0x7bff, 0xfbff};
        auto sample = [&] { return (x + y) % 97 == 0 ? special[random() % 8] : static_cast<std::uint16_t>(random()); };
        return Imf::Rgba(test::HalfFromBits(sample()), test::HalfFromBits(sample()), test::HalfFromBits(sample()),
                         1.0f);
    });
    fixture.compression = Imf::PIZ_COMPRESSION;
    ScratchDir dir;
    const std::string file = dir.File("half.exr");
    test::WriteExr(file, fixture);
    RecordingDebugOutput debug;
    ASSERT_TRUE(RunConversion(file, debug).Succeeded());
    std::vector<std::string> expected;
    for (const char* output : {"half_txt.txt", "half_bin.bytes", "half_checkimage.png"})
        expected.push_back(test::ReadOutputBytes(dir.File(output)));  // the record of --float left out
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        RunOptions options;
        options.channels.fullFloat = true;
        options.exportThreads = threads;
        options.streamed = threads > 1;
        ASSERT_TRUE(RunConversion(file, debug, options).Succeeded());
        std::vector<std::string> written;
        for (const char* output : {"half_txt.txt", "half_bin.bytes", "half_checkimage.png"})
            written.push_back(test::ReadOutputBytes(dir.File(output)));
        EXPECT_TRUE(written == expected);
    }
    // A full-float read of a half file keeps its halves (which come out as above); of a float
    // file, its floats. Each read leaves nothing of the one before: no half pixels beside the
    // floats, and after a later default read no floats.
    const std::string floatFile = dir.File("float.exr");
    test::WriteParts(floatFile, {{"", test::RgbChannels("", Imf::FLOAT, 1e5), 3, 3}});
    RgbaImage image;
    std::int32_t w, h;
    std::vector<std::string> warnings;
    ChannelSelection floats;
    floats.fullFloat = true;
    ReadRgbaImage(file.c_str(), floats, image, w, h, debug, warnings);
    EXPECT_TRUE(image.pixels && !image.rgb);
    ReadRgbaImage(floatFile.c_str(), floats, image, w, h, debug, warnings);
    EXPECT_TRUE(image.rgb && !image.pixels);
    ReadRgbaImage(file.c_str(), image, w, h, debug);
    EXPECT_TRUE(image.pixels && !image.rgb);
}

// The float text is printf's "%f" of the float widened to double: ties, large and tiny values,
// carries into the integer part and random patterns, formatted whole and appended in pieces.
TEST(FullFloat, TextIsPrintfsForEveryKindOfFloat) {
    std::vector<float> values = {0.0078125f, 0.0000005f, 2.5e-7f, 0.9999995f, 9.9999995f, 1.0000005f, 0.5f, 1.5e-6f,
                                 16777217.0f, 1e30f, FLT_MAX, -FLT_MAX, FLT_MIN, -0.0f, 1e-45f, 123456.79f,
                                 4294967296.0f, 0.1f, std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), FloatFromBits(0x7fc00001),
                                 FloatFromBits(0xffc00000), FloatFromBits(0x7f800001),
                                 // Six decimals that round up into the integer part, or nearly.
                                 0.99999994f, -0.99999994f, 0.9999995f, 0.9999994f, 9.999999f, 7.9999995f, 999999.94f,
                                 -1e-8f, 1e19f, 1.8446744e19f, 1e38f};
    std::mt19937 random(5);
    while (values.size() < 3 * 70000) values.push_back(FloatFromBits(static_cast<std::uint32_t>(random())));
    RgbaImage image;
    image.width = static_cast<std::int32_t>(values.size() / 3);
    image.height = 1;
    image.rgb = AllocateFloatArray(values.size());
    std::copy(values.begin(), values.end(), image.rgb.get());
    std::string expected = std::to_string(image.width) + ";1\r\n";
    for (std::size_t i = 0; i < values.size(); i += 3)
        expected += Printed(values[i]) + ";" + Printed(values[i + 1]) + ";" + Printed(values[i + 2]) + "\r\n";
    ScratchDir dir;
    ASSERT_TRUE(WriteTextExport(image, image.width, 1, dir.File("t.txt")).ok());
    EXPECT_TRUE(ReadFileBytes(dir.File("t.txt")) == expected);
    // Appended in uneven pieces, as a streamed run appends its strips.
    const auto text = StartTextExport(dir.File("pieces.txt"), image.width, 1);
    const PixelSpan all = PixelsOf(image);
    for (std::size_t first = 0, n = 1; first < all.count; first += n, n = n * 7 + 3)
        text->Append(all.Part(first, std::min(n, all.count - first)));
    text->Complete();
    ASSERT_TRUE(text->PutInPlace().ok());
    EXPECT_TRUE(ReadFileBytes(dir.File("pieces.txt")) == expected);
    // Ties round as printf rounds them, to even: 2^-7 = 0.0078125 exactly.
    EXPECT_EQ(expected.substr(expected.find('\n') + 1, 9), "0.007812;");
}

// Damaged files are refused with a selection as without one: the same outcome, nothing written.
TEST(FullFloat, DamagedInputsAreRefusedAsWithoutIt) {
    for (const test::DamagedFile& damaged : test::MakeDamagedFiles()) {
        SCOPED_TRACE(damaged.name);
        for (const ChannelSelection& selection : {Part("0"), [] {
                                                      ChannelSelection floats;
                                                      floats.fullFloat = true;
                                                      return floats;
                                                  }()}) {
            ScratchDir dir;
            test::WriteFileBytes(dir.File(damaged.name), damaged.bytes);
            RunOptions options;
            options.channels = selection;
            RecordingDebugOutput debug;
            const ConversionReport report = RunConversion(dir.File(damaged.name), debug, options);
            EXPECT_EQ(report.outcome, damaged.outcome) << report.inputError;
            EXPECT_NE(report.inputError.find("\"" + dir.File(damaged.name) + "\""), std::string::npos)
                << report.inputError;
            EXPECT_EQ(test::FilesIn(dir.path()), std::vector<std::string>{damaged.name});
        }
    }
}

// The resolution levels the listing gives for each level mode and rounding, as the library's own
// tiled reader counts them.
TEST(Listing, CountsTheLevelsAsTheLibraryReadsThem) {
    struct Case {
        Imf::LevelMode mode;
        Imf::LevelRoundingMode rounding;
        const char* modeName;
        const char* roundingName;
    };
    const Case cases[] = {{Imf::ONE_LEVEL, Imf::ROUND_DOWN, "one", "down"},
                          {Imf::MIPMAP_LEVELS, Imf::ROUND_DOWN, "mipmap", "down"},
                          {Imf::MIPMAP_LEVELS, Imf::ROUND_UP, "mipmap", "up"},
                          {Imf::RIPMAP_LEVELS, Imf::ROUND_DOWN, "ripmap", "down"},
                          {Imf::RIPMAP_LEVELS, Imf::ROUND_UP, "ripmap", "up"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modeName + std::string(" ") + c.roundingName);
        ScratchDir dir;
        const std::string file = dir.File("levels.exr");
        {
            Imf::Header header(13, 5);
            header.channels().insert("R", Imf::Channel(Imf::HALF));
            header.setTileDescription(Imf::TileDescription(4, 2, c.mode, c.rounding));
            Imf::TiledOutputFile out(file.c_str(), header);
            std::vector<half> zeros(13 * 5, half(0.0f));  // large enough for every level
            Imf::FrameBuffer buffer;
            buffer.insert(
                "R", Imf::Slice(Imf::HALF, reinterpret_cast<char*>(zeros.data()), sizeof(half), 13 * sizeof(half)));
            out.setFrameBuffer(buffer);
            for (int ly = 0; ly < out.numYLevels(); ++ly)
                for (int lx = 0; lx < out.numXLevels(); ++lx)
                    if (c.mode == Imf::RIPMAP_LEVELS || lx == ly)
                        out.writeTiles(0, out.numXTiles(lx) - 1, 0, out.numYTiles(ly) - 1, lx, ly);
        }
        Imf::TiledInputFile library(file.c_str());
        const std::vector<PartInfo> parts = InspectParts(file.c_str());
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_TRUE(parts[0].tiled);
        EXPECT_EQ(parts[0].tileWidth, 4);
        EXPECT_EQ(parts[0].tileHeight, 2);
        EXPECT_EQ(parts[0].levelMode, c.modeName);
        EXPECT_EQ(parts[0].roundingMode, c.roundingName);
        EXPECT_EQ(parts[0].xLevels, library.numXLevels());
        EXPECT_EQ(parts[0].yLevels, library.numYLevels());
    }
}

TEST(Listing, ShowsEveryPartLayerViewAndChannel) {
    ScratchDir dir;
    PartFixture beauty{"beauty", test::RgbChannels("diffuse", Imf::HALF, 1), 6, 4, -2, 2};
    beauty.channels.push_back({"diffuse.right.R", Imf::FLOAT, Wave});
    beauty.channels.push_back({"Z", Imf::UINT, Wave, 2});
    beauty.multiView = {"left", "right"};
    PartFixture tiles{"ti\"les", {{"A", Imf::HALF, Wave}}, 8, 8, 0, 0, true};
    tiles.view = "right";
    const std::string file = dir.File("in.exr");
    test::WriteParts(file, {beauty, tiles});
    const std::vector<PartInfo> parts = InspectParts(file.c_str());
    EXPECT_EQ(FormatParts("in.exr", parts),
              "in.exr: 2 parts\n"
              "  part 0 \"beauty\": scanlineimage, 6 x 4 from (-2, 2)\n"
              "    views: left, right (default left)\n"
              "    layers: diffuse\n"
              "    channels: Z uint (sampled 2 x 2), diffuse.B half, diffuse.G half, diffuse.R half, "
              "diffuse.right.R float\n"
              "  part 1 \"ti\"les\": tiledimage, 8 x 8 from (0, 0)\n"
              "    view: right\n"
              "    layers: none\n"
              "    channels: A half\n");
    EXPECT_EQ(FormatPartsJson("in.exr", parts),
              "{\"file\":\"in.exr\",\"parts\":[{\"index\":0,\"name\":\"beauty\",\"type\":\"scanlineimage\","
              "\"view\":\"\",\"dataWindow\":[-2,2,3,5],\"width\":6,\"height\":4,\"compression\":\"zip\","
              "\"deep\":false,\"tiles\":null,\"views\":[\"left\",\"right\"],\"defaultView\":\"left\","
              "\"layers\":[\"diffuse\"],\"channels\":[{\"name\":\"Z\",\"type\":\"uint\",\"sampling\":[2,2]},"
              "{\"name\":\"diffuse.B\",\"type\":\"half\",\"sampling\":[1,1]},{\"name\":\"diffuse.G\",\"type\":"
              "\"half\",\"sampling\":[1,1]},{\"name\":\"diffuse.R\",\"type\":\"half\",\"sampling\":[1,1]},"
              "{\"name\":\"diffuse.right.R\",\"type\":\"float\",\"sampling\":[1,1]}]},"
              "{\"index\":1,\"name\":\"ti\\\"les\",\"type\":\"tiledimage\",\"view\":\"right\","
              "\"dataWindow\":[0,0,7,7],\"width\":8,\"height\":8,\"compression\":\"zip\",\"deep\":false,"
              "\"tiles\":{\"width\":8,\"height\":8,\"levelMode\":\"one\",\"roundingMode\":\"down\","
              "\"xLevels\":1,\"yLevels\":1},\"views\":[],\"defaultView\":null,\"layers\":[],"
              "\"channels\":[{\"name\":\"A\",\"type\":\"half\",\"sampling\":[1,1]}]}]}");
    // An unreadable file is refused by name, as the conversion would refuse it.
    test::WriteFileBytes(dir.File("bad.exr"), "not an image");
    try {
        InspectParts(dir.File("bad.exr").c_str());
        ADD_FAILURE() << "no error";
    } catch (const InputReadError& error) {
        EXPECT_NE(std::string(error.what()).find("\"" + dir.File("bad.exr") + "\""), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace quorvel
