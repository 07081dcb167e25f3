// Damaged inputs: each is refused with its file's name and a reason, quickly and in little
// memory, and nothing is written for it.
#include "ConversionRun.h"
#include "DamagedFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A damaged header must not make the library or the loader fill memory on its behalf: each file
// is run in a child process and the child's peak resident size is taken from the kernel.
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
            _exit(RunConversion(input, debug).outcome == damaged.outcome ? 0 : 1);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(child, &status, 0, &usage), child);
        ASSERT_TRUE(WIFEXITED(status)) << damaged.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << damaged.name << ": unexpected outcome";
        EXPECT_LT(usage.ru_maxrss, kLimitKiB) << damaged.name << ": peak resident size in KiB";
    }
}

}  // namespace
}  // namespace quorvel
