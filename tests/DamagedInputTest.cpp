// Damaged inputs: each is refused with its file's name and a reason, quickly and in little
// memory, and nothing is written for it.
#include "ConversionRun.h"
#include "DamagedFiles.h"
#include "ExrLoader.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

using test::DamagedFile;
using test::ExrFixture;
using test::RecordingDebugOutput;
using test::ScratchDir;
namespace fs = std::filesystem;

std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `input` and checks that it failed as `outcome`, naming the file, with `reason` in the
// message, and that the folder holds nothing but the input afterwards.
void ExpectRefused(const ScratchDir& dir, const std::string& name, ConversionReport::Outcome outcome,
                   const std::string& reason) {
    const std::string input = dir.File(name);
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(input, debug);
    const std::string message = DescribeFailures(report);
    EXPECT_EQ(report.outcome, outcome) << name << ": " << message;
    EXPECT_NE(message.find("\"" + input + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{name});
}

TEST(DamagedInput, IsRefusedByNameWithItsReasonAndWritesNothing) {
    for (const DamagedFile& damaged : test::MakeDamagedFiles()) {
        SCOPED_TRACE(damaged.name);
        ScratchDir dir;
        test::WriteFileBytes(dir.File(damaged.name), damaged.bytes);
        ExpectRefused(dir, damaged.name, damaged.outcome, damaged.reason);
    }
}

TEST(DamagedInput, AFileCutShortAnywhereIsRefused) {
    struct Storage {
        Imf::Compression compression;
        bool tiled;
    };
    const Storage storages[] = {{Imf::NO_COMPRESSION, false}, {Imf::ZIP_COMPRESSION, false}, {Imf::PIZ_COMPRESSION, true}};
    std::mt19937 random(7);
    for (const Storage& storage : storages) {
        ExrFixture fixture = ExrFixture::Generated(37, 23, [&](int x, int y) {
            return Imf::Rgba(float(x) / 37.0f, float(y), float(random() % 1000) / 100.0f, 1.0f);
        });
        fixture.compression = storage.compression;
        fixture.tiled = storage.tiled;
        const std::string whole = test::ExrBytes(fixture);
        // Every length through the header and the chunk table, where each field is parsed, then
        // lengths spread over the pixel data, and the file one byte short.
        std::vector<std::size_t> lengths;
        const std::size_t tableEnd = test::HeaderEnd(whole) + 128;
        for (std::size_t length = 0; length < tableEnd; ++length) lengths.push_back(length);
        for (std::size_t step = 1; step < 64; ++step) lengths.push_back(tableEnd + (whole.size() - tableEnd) * step / 64);
        lengths.push_back(whole.size() - 1);

        ScratchDir dir;
        for (std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "compression " << storage.compression << ", cut to " << length
                                            << " of " << whole.size() << " bytes");
            test::WriteFileBytes(dir.File("cut.exr"), whole.substr(0, length));
            ExpectRefused(dir, "cut.exr", ConversionReport::Outcome::InputUnreadable, "");
            if (HasFailure()) return;  // one length is enough to see what went wrong
        }
    }
}

bool SameBits(const Imf::Rgba& a, const Imf::Rgba& b) {
    return a.r.bits() == b.r.bits() && a.g.bits() == b.g.bits() && a.b.bits() == b.b.bits() && a.a.bits() == b.a.bits();
}

// Reading the first and last scan lines ahead, which large images do, changes nothing of what
// any storage delivers, and makes a file cut short fail before its pixels are allocated.
TEST(DamagedInput, ReadingTheEdgeLinesFirstChangesNothingAndSparesTheAllocation) {
    struct Storage {
        Imf::Compression compression;
        bool tiled;
        Imf::LevelMode levels;
        Imf::RgbaChannels channels;
    };
    const Storage storages[] = {
        {Imf::NO_COMPRESSION, false, Imf::ONE_LEVEL, Imf::WRITE_RGBA},
        {Imf::ZIP_COMPRESSION, false, Imf::ONE_LEVEL, Imf::WRITE_RGB},
        {Imf::DWAB_COMPRESSION, false, Imf::ONE_LEVEL, Imf::WRITE_RGBA},
        {Imf::PIZ_COMPRESSION, false, Imf::ONE_LEVEL, Imf::WRITE_YC},  // chroma from neighbouring lines
        {Imf::PIZ_COMPRESSION, true, Imf::MIPMAP_LEVELS, Imf::WRITE_RGBA},
        {Imf::ZIP_COMPRESSION, true, Imf::ONE_LEVEL, Imf::WRITE_YA},
    };
    std::mt19937 random(5);
    ScratchDir dir;
    for (const Storage& storage : storages) {
        SCOPED_TRACE(testing::Message() << "compression " << storage.compression << (storage.tiled ? " tiled" : "")
                                        << ", channels " << storage.channels);
        ExrFixture fixture = ExrFixture::Generated(38, 300, [&](int x, int y) {
            return Imf::Rgba(float(x + y) / 64.0f, float(random() % 64), float(y % 7), float(x % 3));
        });
        fixture.minX = -4;  // even, as chroma subsampling requires
        fixture.minY = 12;
        fixture.compression = storage.compression;
        fixture.tiled = storage.tiled;
        fixture.levels = storage.levels;
        fixture.channels = storage.channels;
        const std::string path = dir.File("edges.exr");
        test::WriteExr(path, fixture);

        RgbaImage plain, probed;
        std::int32_t width = 0, height = 0;
        RecordingDebugOutput debug;
        ReadRgbaImage(path.c_str(), plain, width, height, debug, UINT64_MAX);
        ReadRgbaImage(path.c_str(), probed, width, height, debug, 0);
        ASSERT_EQ(probed.PixelCount(), plain.PixelCount());
        for (std::size_t i = 0; i < plain.PixelCount(); ++i)
            ASSERT_TRUE(SameBits(probed.pixels[i], plain.pixels[i])) << "pixel " << i;

        // Cut short within the full-size level: both lose its last lines, but only the plain read
        // allocates first.
        const std::string whole = test::ReadFileBytes(path);
        test::WriteFileBytes(path, whole.substr(0, whole.size() * 6 / 10));
        RgbaImage cutPlain, cutProbed;
        EXPECT_THROW(ReadRgbaImage(path.c_str(), cutPlain, width, height, debug, UINT64_MAX), InputReadError);
        EXPECT_THROW(ReadRgbaImage(path.c_str(), cutProbed, width, height, debug, 0), InputReadError);
        EXPECT_NE(cutPlain.pixels, nullptr);
        EXPECT_EQ(cutProbed.pixels, nullptr);
    }
}

// The peak of the process's address space in KiB, as the kernel counts it.
long PeakVirtualKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmPeak: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// A damaged header must not make the library or the loader fill memory on its behalf, nor even
// reserve it: each file is run in a child process, whose peak resident size is taken from the
// kernel and whose address space may not grow by more than the limit either.
TEST(DamagedInput, NeverTakesMuchMemory) {
    constexpr long kLimitKiB = 512 * 1024;  // a damaged header used to cost over 2 GiB
    for (const DamagedFile& damaged : test::MakeDamagedFiles()) {
        ScratchDir dir;
        const std::string input = dir.File(damaged.name);
        test::WriteFileBytes(input, damaged.bytes);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            test::RecordingDebugOutput debug;
            const long before = PeakVirtualKiB();
            const bool expected = RunConversion(input, debug).outcome == damaged.outcome;
            const long after = PeakVirtualKiB();
            _exit(!expected ? 1 : before < 0 || after - before >= kLimitKiB ? 2 : 0);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(child, &status, 0, &usage), child);
        ASSERT_TRUE(WIFEXITED(status)) << damaged.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << damaged.name << ": 1: unexpected outcome, 2: address space grew too much";
        EXPECT_LT(usage.ru_maxrss, kLimitKiB) << damaged.name << ": peak resident size in KiB";
    }
}

}  // namespace
}  // namespace quorvel
