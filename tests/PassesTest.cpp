// The data passes users bake: a layer read by what it holds (R, G, B; X, Y, Z in either case;
// luminance), any three channels by name, floats narrowed to half said out loud, the part of a
// view that holds what is asked, and deep parts flattened whichever way they are chosen. Every
// expected value comes from what the fixture wrote (tests/support/LayeredFiles).
#include "conversion/ConversionRun.h"
#include "conversion/read/ExrChannels.h"
#include "conversion/read/ExrLoader.h"
#include "tests/support/DamagedFiles.h"
#include "tests/support/LayeredFiles.h"
#include "tests/support/TestSupport.h"

#include <ImfConvert.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using test::PartFixture;
using test::RecordingDebugOutput;
using test::ScratchDir;
using Value = std::function<double(int, int)>;

// Takes its arguments in the order part, layer, view, channels, fullFloat, so a case naming only
// channels starts with three empty strings. What is left out stays empty or false, which lets a
// case show just what it asks for.
ChannelSelection Select(const std::string& part, const std::string& layer, const std::string& view = "",
                        std::vector<std::string> channels = {}, bool fullFloat = false) {
    ChannelSelection selection;
    selection.part = part;
    selection.layer = layer;
    selection.view = view;
    // The list was taken by value, so it can be moved on instead of copied a second time.
    selection.channels = std::move(channels);
    selection.fullFloat = fullFloat;
    return selection;
}

// Reads straight through ReadRgbaImage, without writing any outputs, for tests that compare
// pixels. The refusal and warning-text tests mostly use RunConversion instead, since they check
// the finished report.
RgbaImage Load(const std::string& path, const ChannelSelection& selection,
               std::vector<std::string>* warnings = nullptr) {
    RgbaImage image;
    // Required by the reader but dropped here: the image carries its own width and height, and
    // ExpectColumns checks those.
    std::int32_t width = 0, height = 0;
    RecordingDebugOutput debug;
    std::vector<std::string> ignored;
    // A caller that passes no vector has its warnings collected in a local one and discarded, so a
    // test about pixels does not notice a narrowing warning.
    ReadRgbaImage(path.c_str(), selection, image, width, height, debug, warnings ? *warnings : ignored);
    return image;
}

// Sample c of pixel i, whichever way the image holds its pixels.
float Sample(const RgbaImage& image, std::size_t i, int c) {
    // Kept floats lie interleaved, three to a pixel, so channel 1 of pixel 2 is at 3 * 2 + 1 = 7.
    // When rgb is set it is the one read, and pixels is not touched.
    if (image.rgb) return image.rgb[3 * i + static_cast<std::size_t>(c)];
    const Imf::Rgba& pixel = image.pixels[i];
    // Widening a half to float is exact, so the caller can compare without a tolerance. Any c
    // other than 0 or 1 reads blue, and alpha cannot be reached from here.
    return float(c == 0 ? pixel.r : c == 1 ? pixel.g : pixel.b);
}

// What a stored value becomes: a float channel's narrowed to half as OpenEXR's RGBA reader
// narrows it, or kept; a half channel's as written.
enum class Stored { Half, FloatNarrowed, FloatKept };
// Computes the expected number from the fixture's double by the same conversion steps the sample
// goes through, so that comparisons can be exact. The two half cases differ just above 65504, the
// largest finite half.
float Expected(Stored stored, double value) {
    switch (stored) {
    // The half constructor rounds to the nearest half, so 65505 becomes 65504 here.
    case Stored::Half: return float(half(static_cast<float>(value)));
    // floatToHalf turns any finite value beyond 65504 into an infinity before rounding is
    // considered, so 65505 becomes infinite here. Using the plain half constructor would expect
    // 65504 and fail at that edge.
    case Stored::FloatNarrowed: return float(Imf::floatToHalf(static_cast<float>(value)));
    // Still narrowed from double to float, because a FLOAT channel cannot hold more than that.
    case Stored::FloatKept: return static_cast<float>(value);
    }
    // Reached only by a value outside the three enumerators; it gives the function a result on
    // every path.
    return 0;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper alone, so the
// calling test goes on with its next case. values must have three entries, as they are indexed
// without a check; the default size is that of the small layered fixtures.
void ExpectColumns(const RgbaImage& image, const std::vector<Value>& values, Stored stored, int width = 4,
                   int height = 2) {
    // The size is settled before any pixel is read, since Sample does no bounds check and a
    // smaller image would be read past its end.
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                // An empty function stands for a column expected to be zero throughout.
                const float expected = values[static_cast<std::size_t>(c)]
                                           ? Expected(stored, values[static_cast<std::size_t>(c)](x, y))
                                           : 0.0f;
                // Pixels are in row order, so (3, 1) in a width of 4 is pixel 7.
                const float got = Sample(image, static_cast<std::size_t>(y * width + x), c);
                // NaN compares unequal even to itself, hence the second half of the test.
                // Infinities compare equal when their signs agree, and a zero matches a zero of
                // either sign.
                ASSERT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected)))
                    << "pixel (" << x << ", " << y << ") column " << c << ": " << got << " != " << expected;
            }
}

Value RgbValue(double scale, int c) {
    return [scale, c](int x, int y) { return scale * (c + 1) + x + 10 * y; };
}

// A layer is read by what it holds: X, Y, Z (a float position, a half normal, lower-case
// normals) into r, g and b, as half or as stored; R, G, B and luminance as before.
TEST(Passes, ALayerMapsItsXyzIntoRgb) {
    ScratchDir dir;
    const std::string passes = dir.File("passes.exr");
    const std::string normals = dir.File("normals.exr");
    test::WriteParts(passes, {test::PassesFixture()});
    // The lower-case names are in a file of their own, so nothing but N.x, N.y and N.z can satisfy
    // layer N there.
    test::WriteParts(normals, {PartFixture{"",
                                           {{"N.x", Imf::HALF, test::NormalValue(0)},
                                            {"N.y", Imf::HALF, test::NormalValue(1)},
                                            {"N.z", Imf::HALF, test::NormalValue(2)}}}});
    const std::vector<Value> position = {test::PositionValue(0), test::PositionValue(1), test::PositionValue(2)};
    const std::vector<Value> normal = {test::NormalValue(0), test::NormalValue(1), test::NormalValue(2)};
    struct Case {
        const std::string* file;
        ChannelSelection selection;
        std::vector<Value> values;
        Stored stored;
    };
    // P is float, so its expected values change with fullFloat. N is half in both files and must
    // come out the same with or without it. The last case also picks the part by number.
    const Case cases[] = {
        {&passes, Select("", "P"), position, Stored::FloatNarrowed},
        {&passes, Select("", "P", "", {}, true), position, Stored::FloatKept},
        {&passes, Select("", "N"), normal, Stored::Half},
        {&passes, Select("", "N", "", {}, true), normal, Stored::Half},
        {&normals, Select("", "N"), normal, Stored::Half},
        {&normals, Select("0", "N", "", {}, true), normal, Stored::Half},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.file + " --layer " + c.selection.layer + (c.selection.fullFloat ? " --float" : ""));
        ExpectColumns(Load(*c.file, c.selection), c.values, c.stored);
    }
}

// Any three channels by name, a name repeated or not, from the part and view chosen.
TEST(Passes, ThreeChannelsByName) {
    ScratchDir dir;
    const std::string passes = dir.File("passes.exr");
    const std::string stereo = dir.File("stereo.exr");
    test::WriteParts(passes, {test::PassesFixture()});
    test::WriteParts(stereo, test::StereoFixture());
    // R is a decoy: its values start at 200000, while A's reach only 13.25, so a read that fell
    // back to R could not pass for A.
    PartFixture alpha{"", {{"A", Imf::HALF, RgbValue(0.25, 0)}, {"R", Imf::FLOAT, RgbValue(1e5, 1)}}};
    const std::string withAlpha = dir.File("alpha.exr");
    test::WriteParts(withAlpha, {alpha});
    const Value depth = test::DepthValue;
    struct Case {
        const std::string* file;
        ChannelSelection selection;
        std::vector<Value> values;
        Stored stored;
    };
    // The order of the names decides the columns, whatever the order in the file: P.Z, P.Y, P.X
    // must come back reversed. A repeated name must fill each of its columns. The stereo cases
    // reach the same depth once by part name and once by view.
    const Case cases[] = {
        {&passes, Select("", "", "", {"Z", "Z", "Z"}), {depth, depth, depth}, Stored::FloatNarrowed},
        {&passes, Select("", "", "", {"Z", "Z", "Z"}, true), {depth, depth, depth}, Stored::FloatKept},
        {&passes,
         Select("", "", "", {"P.Z", "P.Y", "P.X"}, true),
         {test::PositionValue(2), test::PositionValue(1), test::PositionValue(0)},
         Stored::FloatKept},
        {&passes,
         Select("", "", "", {"B", "G", "R"}),
         {RgbValue(0.5, 2), RgbValue(0.5, 1), RgbValue(0.5, 0)},
         Stored::Half},
        {&passes,
         Select("", "", "", {"N.X", "N.X", "N.Z"}),
         {test::NormalValue(0), test::NormalValue(0), test::NormalValue(2)},
         Stored::Half},
        {&stereo, Select("depth_left", "", "", {"Z", "Z", "Z"}), {depth, depth, depth}, Stored::FloatNarrowed},
        {&stereo, Select("", "", "left", {"Z", "Z", "Z"}, true), {depth, depth, depth}, Stored::FloatKept},
        {&stereo,
         Select("", "", "right", {"R", "R", "G"}),
         {RgbValue(4, 0), RgbValue(4, 0), RgbValue(4, 1)},
         Stored::Half},
        {&withAlpha,
         Select("", "", "", {"A", "A", "A"}),
         {RgbValue(0.25, 0), RgbValue(0.25, 0), RgbValue(0.25, 0)},
         Stored::Half},
    };
    for (const Case& c : cases) {
        // Used only in the trace, to tell which case failed.
        std::string names;
        for (const std::string& name : c.selection.channels) names += name + ",";
        SCOPED_TRACE(*c.file + " --channels " + names + " --part " + c.selection.part + " --view " + c.selection.view);
        ExpectColumns(Load(*c.file, c.selection), c.values, c.stored);
    }
    // Narrowed, a float file's channels give exactly what the default conversion gives.
    PartFixture wide{"",
                     {{"R", Imf::FLOAT, RgbValue(30000, 0)},
                      {"G", Imf::FLOAT, RgbValue(1.1, 1)},
                      {"B", Imf::UINT, [](int x, int y) { return 65500.0 + x + y; }}}};
    const std::string file = dir.File("wide.exr");
    test::WriteParts(file, {wide});
    // Here one read is checked against another rather than against Expected. The uint channel tops
    // out at 65500 + 3 + 1 = 65504, so it stays within half's range.
    const RgbaImage byDefault = Load(file, {});
    const RgbaImage byName = Load(file, Select("", "", "", {"R", "G", "B"}));
    for (std::size_t i = 0; i < 8; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(Sample(byName, i, c), Sample(byDefault, i, c)) << i << " " << c;
}

// What cannot be read as asked is refused, naming what there is.
TEST(Passes, WhatIsNotThereIsRefusedWithWhatThereIs) {
    ScratchDir dir;
    const std::string passes = dir.File("passes.exr");
    const std::string stereo = dir.File("stereo.exr");
    PartFixture uv = test::PassesFixture();
    // Two layers that nearly qualify: uv has none of the letters looked for, and half has X and Y
    // without Z. Both must be refused, so a partial set is not padded out.
    uv.channels.push_back({"uv.u", Imf::HALF, RgbValue(1, 0)});
    uv.channels.push_back({"uv.v", Imf::HALF, RgbValue(1, 1)});
    uv.channels.push_back({"half.X", Imf::FLOAT, RgbValue(1, 0)});
    uv.channels.push_back({"half.Y", Imf::FLOAT, RgbValue(1, 1)});
    test::WriteParts(passes, {uv});
    test::WriteParts(stereo, test::StereoFixture());
    const std::string alpha = dir.File("alpha.exr");
    // Alpha alone, at the top level or inside a layer, does not make a readable colour.
    test::WriteParts(alpha,
                     {PartFixture{"", {{"A", Imf::HALF, RgbValue(1, 0)}, {"diffuse.A", Imf::HALF, RgbValue(1, 1)}}}});
    struct Case {
        const std::string* file;
        ChannelSelection selection;
        const char* message;
    };
    // Messages are matched whole, so their wording and the order of the listed names are part of
    // what is tested. Channel names are listed with capitals before lower-case letters, which puts
    // half.X after Z. In the first case Z and R exist, so only Q is named.
    const Case cases[] = {
        {&passes, Select("", "", "", {"Z", "Q", "R"}),
         "has no channel \"Q\"; channels: B, G, N.X, N.Y, N.Z, P.X, P.Y, P.Z, R, Z, half.X, half.Y, uv.u, uv.v"},
        {&stereo, Select("1", "", "", {"Z", "Z", "Z"}), "has no channel \"Z\" in part 1; channels: B, G, R"},
        {&passes, Select("", "uv"),
         "has no R, G, B, X, Y, Z or luminance in layer \"uv\"; it holds uv.u, uv.v; choose three with --channels"},
        {&passes, Select("", "half"),
         "has no R, G, B, X, Y, Z or luminance in layer \"half\"; it holds half.X, half.Y; choose three with "
         "--channels"},
        {&stereo, Select("", "", "left", {"P.X", "P.Y", "P.Z"}),
         "has no part of view \"left\" that holds channels P.X, P.Y, P.Z; parts: 0 \"depth_left\" (view \"left\", "
         "channels: Z); 1 \"beauty_left\" (view \"left\", channels: B, G, R); 2 \"beauty_right\" (view \"right\", "
         "channels: B, G, R)"},
        {&stereo, Select("1", "", "right"), "has no view \"right\" in part 1; views: left"},
        {&alpha, Select("", "diffuse"),
         "has no R, G, B, X, Y, Z or luminance in layer \"diffuse\"; it holds diffuse.A; choose three with --channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RunOptions options;
        options.channels = c.selection;
        options.outputFolder = dir.File("out");
        RecordingDebugOutput debug;
        // Run as a full conversion, because the outcome and the text in the report are what is
        // being checked.
        const ConversionReport report = RunConversion(*c.file, debug, options);
        EXPECT_EQ(report.outcome, ConversionReport::Outcome::InputUnreadable);
        // The report puts the quoted input path first, so each case holds just the words that
        // follow it.
        EXPECT_EQ(report.inputError, "\"" + *c.file + "\" " + c.message);
    }
}

// --view picks the part of that view holding what is asked, not the view's first part.
TEST(Passes, AViewIsThePartOfItThatHoldsWhatIsAsked) {
    ScratchDir dir;
    const std::string stereo = dir.File("stereo.exr");
    test::WriteParts(stereo, test::StereoFixture());
    // Part 0 is also of view left but holds only Z, so the colour has to come from part 1.
    ExpectColumns(Load(stereo, Select("", "", "left")), {RgbValue(0.5, 0), RgbValue(0.5, 1), RgbValue(0.5, 2)},
                  Stored::Half);
    ExpectColumns(Load(stereo, Select("", "", "left", {}, true)),
                  {RgbValue(0.5, 0), RgbValue(0.5, 1), RgbValue(0.5, 2)}, Stored::Half);
    // At the same pixel the right view's values are at least 4 above the position's share and the
    // left view's at most 1.5, so reading the wrong eye fails at the first pixel.
    ExpectColumns(Load(stereo, Select("", "", "right")), {RgbValue(4, 0), RgbValue(4, 1), RgbValue(4, 2)},
                  Stored::Half);
    // Asked for depth, the view's depth part.
    const Value depth = test::DepthValue;
    // The same view as above now has to lead to part 0.
    ExpectColumns(Load(stereo, Select("", "", "left", {"Z", "Z", "Z"})), {depth, depth, depth}, Stored::FloatNarrowed);
}

// Narrowing floats to half is said once per file: which channels, how many samples became
// infinite; on the command line that --float keeps them, in the dialog in its own words. The
// outputs are those of before.
TEST(Passes, NarrowedFloatsAreSaidOutLoud) {
    ScratchDir dir;
    // A float beauty beyond half's range, and a uint channel beyond it.
    const double values[8] = {123456.789, 3.14159274, 65504, 65505, -65519, 1e-8, 70000, INFINITY};
    auto beauty = [&values](int x, int y) { return values[y * 4 + x]; };
    // The same eight values moved on by three, so (0, 0) holds 65505 and (3, 1) holds 65504. R and
    // G therefore overflow at different pixels but equally often.
    auto wrapped = [&values](int x, int y) { return values[(y * 4 + x + 3) % 8]; };
    // Infinite as half: R's and G's samples beyond 65504, and stored infinite.
    std::uint64_t infinite = 0;
    // Five of the eight count: 123456.789, 65505, -65519, 70000 and the stored infinity; 65504
    // itself still fits. Doubled for R and G, that makes 10. B is already half and Z is not read,
    // so neither adds to it.
    for (double value : values) infinite += 2 * (std::fabs(value) > 65504);
    PartFixture wide{"",
                     {{"R", Imf::FLOAT, beauty},
                      {"G", Imf::FLOAT, wrapped},
                      {"B", Imf::HALF, beauty},
                      {"Z", Imf::FLOAT, beauty},
                      {"id", Imf::UINT, [](int x, int y) { return 65504.0 + (x == 3 && y == 1); }}}};
    const std::string file = dir.File("wide.exr");
    test::WriteParts(file, {wide});
    const std::string count = std::to_string(infinite);
    struct Case {
        ChannelSelection selection;
        const char* warning;  // empty: none
        // Empty here means that the dialog's text is not compared, unlike an empty warning, which
        // demands that there be none.
        const char* dialog;
    };
    // The part both audiences share; each case appends its own ending.
    const std::string rg = "R, G hold 32-bit values, narrowed to half; " + count + " samples are infinite in half";
    const Case cases[] = {
        {{}, " (--float keeps them as stored)", " (the command-line converter can keep them as stored)"},
        {Select("0", ""), " (--float keeps them as stored)", " (the command-line converter can keep them as stored)"},
        {Select("", "", "", {"R", "G", "B"}), " (--float keeps them as stored)", ""},
        {Select("", "", "", {"R", "G", "B"}, true), "", ""},
        {Select("", "", "", {}, true), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        RunOptions options;
        options.channels = c.selection;
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(file, debug, options);
        ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
        if (*c.warning)
            EXPECT_EQ(report.warnings, std::vector<std::string>{rg + c.warning});
        else
            EXPECT_EQ(report.warnings, std::vector<std::string>{});
        if (*c.dialog) {
            // WarningLines starts the warning on a new line, hence the leading line break.
            EXPECT_EQ(WarningLines(report), "\n" + rg + c.dialog);
        }
    }
    // One channel; a uint one; none infinite.
    std::vector<std::string> warnings;
    // id is 65504 everywhere except 65505 at (3, 1), so exactly one sample overflows and the
    // message must use the singular. B is half and must not be named, although it fills two
    // columns.
    Load(file, Select("", "", "", {"id", "B", "B"}), &warnings);
    EXPECT_EQ(warnings,
              std::vector<std::string>{"id holds 32-bit values, narrowed to half; 1 sample is infinite in half "
                                       "(--float keeps them as stored)"});
    // Emptied so that the warning from the previous read cannot be mistaken for one from the next.
    warnings.clear();
    Load(file, Select("", "", "", {"B", "B", "B"}), &warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

// No warning the dialog shows names a command-line option.
TEST(Passes, TheDialogsWarningsNameNoOption) {
    ScratchDir dir;
    PartFixture layers{"", test::RgbChannels("diffuse", Imf::HALF, 1)};
    PartFixture depth{"", {{"Z", Imf::FLOAT, test::DepthValue}}};
    PartFixture wide{"", test::RgbChannels("", Imf::FLOAT, 1e5)};
    // Three inputs that each cause one warning by default: colour found only in a layer, a file
    // with nothing but depth, and floats too large for half. The same file name is written anew on
    // each round.
    for (const PartFixture& part : {layers, depth, wide}) {
        const std::string file = dir.File("in.exr");
        test::WriteParts(file, {part});
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(file, debug, {});
        ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
        // Both counts are asserted before element 0 is read, and exactly one is required, so no
        // second warning can slip by unchecked.
        ASSERT_EQ(report.warnings.size(), 1u);
        ASSERT_EQ(report.dialogWarnings.size(), 1u);
        // The command-line text has to name an option; otherwise its absence from the dialog's
        // text would prove nothing.
        EXPECT_NE(report.warnings[0].find("--"), std::string::npos) << report.warnings[0];
        EXPECT_EQ(WarningLines(report).find("--"), std::string::npos) << WarningLines(report);
        EXPECT_EQ(WarningLines(report).find("(see"), std::string::npos) << WarningLines(report);
    }
}

// A deep part is flattened by the library's compositing whichever way it is chosen.
TEST(Passes, ADeepPartIsFlattenedWhicheverWayItIsChosen) {
    ScratchDir dir;
    const std::string file = dir.File("deep.exr");
    test::WriteFileBytes(file, test::DeepExrBytes(7, 5, Imf::ZIPS_COMPRESSION));
    const RgbaImage byDefault = Load(file, {});
    ASSERT_EQ(byDefault.PixelCount(), 35u);
    bool anyLit = false;
    // If the composited red were zero everywhere, a selection that read nothing could still match
    // the default, so at least one nonzero sample is required first.
    for (std::size_t i = 0; i < 35; ++i) anyLit = anyLit || Sample(byDefault, i, 0) != 0.0f;
    ASSERT_TRUE(anyLit) << "the fixture's composited red is all zeros";
    for (const ChannelSelection& selection :
         {Select("0", ""), Select("", "", "", {"R", "G", "B"}), Select("", "", "", {}, true)}) {
        // Chosen by part number, by channel names and with floats kept, the result must equal the
        // default read exactly, including in the last case, where the samples may be held as
        // floats.
        const RgbaImage chosen = Load(file, selection);
        ASSERT_EQ(chosen.PixelCount(), 35u);
        for (std::size_t i = 0; i < 35; ++i)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(Sample(chosen, i, c), Sample(byDefault, i, c)) << i << " " << c;
    }
}

}  // namespace
}  // namespace quorvel
