// The text output under the process's own locale. A GUI toolkit adopts the user's locale at
// start-up, and under a comma-decimal one such as de_DE a printf("%f") prints "0,5"; the text
// output must stay byte for byte what it is under "C". The suite runs once with
// LC_ALL=de_DE.UTF-8, and this test adopts that locale exactly as such a toolkit would.
#include "conversion/ConversionRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel {
namespace {

using test::ExrFixture;
using test::HalfFromBits;
using test::ScratchDir;

// Puts the "C" locale back whatever the test did.
struct LocaleGuard {
    ~LocaleGuard() { std::setlocale(LC_ALL, "C"); }
};

TEST(Locale, TextOutputIsTheSameUnderTheEnvironmentsLocale) {
    // Every half pattern once in each channel, in three different orders.
    const ExrFixture fixture = ExrFixture::Generated(256, 256, [](int x, int y) {
        const auto bits = static_cast<std::uint16_t>(y * 256 + x);
        return Imf::Rgba(HalfFromBits(bits), HalfFromBits(static_cast<std::uint16_t>(65535 - bits)),
                         HalfFromBits(static_cast<std::uint16_t>(bits ^ 0x8000)), 1.0f);
    });
    ScratchDir dir;
    const std::string input = dir.File("all.exr");
    test::WriteExr(input, fixture);

    std::string text;
    {
        LocaleGuard guard;
        ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "the locale the environment names is not installed";
        const char* named = std::getenv("LC_ALL");
        char half[16];
        std::snprintf(half, sizeof half, "%.1f", 0.5);
        if (named && std::string(named).starts_with("de_DE")) {
            // The comma locale really is in force: the C library itself now prints a comma.
            ASSERT_STREQ(std::localeconv()->decimal_point, ",");
            ASSERT_STREQ(half, "0,5");
        }
        test::RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
        text = test::ReadFileBytes(report.paths.textPath);
    }

    // What printf prints under "C", built here line by line.
    std::string expected = "256;256\r\n";
    char line[128];
    for (const Imf::Rgba& p : fixture.pixels) {
        std::snprintf(line, sizeof line, "%f;%f;%f\r\n", double(float(p.r)), double(float(p.g)), double(float(p.b)));
#ifdef _WIN32
        // The Windows runtimes print a negative NaN without its sign; the output keeps it, as on
        // Linux. Rebuilt here with the sign wherever a channel is a negative NaN.
        std::string fixed;
        for (const half h : {p.r, p.g, p.b}) {
            char sample[32];
            const float value = float(h);
            if (std::isnan(value))
                std::snprintf(sample, sizeof sample, "%s", std::signbit(value) ? "-nan" : "nan");
            else
                std::snprintf(sample, sizeof sample, "%f", double(value));
            if (!fixed.empty()) fixed += ';';
            fixed += sample;
        }
        std::snprintf(line, sizeof line, "%s\r\n", fixed.c_str());
#endif
        expected += line;
    }
    ASSERT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << "the text output differs from \"C\"'s printf";
}

}  // namespace
}  // namespace quorvel
