// The whole run: naming, order, the debug lines, and what becomes of each kind of failure.
#include "ConversionRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorvel {
namespace {

using test::ExrFixture;
using test::ReadFileBytes;
using test::RecordingDebugOutput;
using test::ScratchDir;
namespace fs = std::filesystem;

// Runs in `dir` as the current folder, so that relative names stay inside it.
class InFolder {
public:
    explicit InFolder(const fs::path& dir) : m_previous(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(m_previous); }

private:
    fs::path m_previous;
};

std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OutputPaths, CutsTheLastFourBytesWhateverTheyAre) {
    struct Case {
        const char* input;
        const char* base;
    };
    const Case cases[] = {
        {"D:\\render\\frame.exr", "D:\\render\\frame"},
        {"shot.exr.bak", "shot.exr"},
        {"SHOT.EXR", "SHOT"},
        {"/tmp/a.tiff", "/tmp/a."},
        {"abcd", ""},
        {"abc", ""},
        {"", ""},
        {"/r\xc3\xa9sum\xc3\xa9.exr", "/r\xc3\xa9sum\xc3\xa9"},
    };
    for (const Case& c : cases) {
        const OutputPaths paths = DeriveOutputPaths(c.input);
        EXPECT_EQ(paths.base, c.base) << c.input;
        EXPECT_EQ(paths.textPath, std::string(c.base) + "_txt.txt");
        EXPECT_EQ(paths.binaryPath, std::string(c.base) + "_bin.bytes");
        EXPECT_EQ(paths.imagePath, std::string(c.base) + "_checkimage.png");
    }
}

// Every run behaves the same whether the check image is made on the caller's thread or beside
// the other outputs, and however little of it may wait in memory.
struct Schedule {
    const char* name;
    RunOptions options;
};

class RunSchedules : public testing::TestWithParam<Schedule> {};

INSTANTIATE_TEST_SUITE_P(, RunSchedules,
                         testing::Values(Schedule{"Sequential", {}}, Schedule{"Overlapped", {true}},
                                         Schedule{"OverlappedInSmallSteps", {true, 64}}),
                         [](const testing::TestParamInfo<Schedule>& info) { return info.param.name; });

TEST_P(RunSchedules, WritesThreeOutputsAndAnnouncesThem) {
    ScratchDir dir;
    const std::string input = dir.File("frame.exr");
    test::WriteExr(input, test::WorkedExample());
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(input, debug, GetParam().options);

    ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
    EXPECT_EQ(debug.messages, (std::vector<std::string>{"Importing: 2;1\r\n", dir.File("frame_txt.txt"),
                                                        dir.File("frame_bin.bytes"), dir.File("frame_checkimage.png")}));
    EXPECT_EQ(ReadFileBytes(dir.File("frame_txt.txt")),
              "2;1\r\n1.000000;0.500000;0.000000\r\n0.250000;2.000000;-1.000000\r\n");
    EXPECT_EQ(ReadFileBytes(dir.File("frame_bin.bytes")).size(), 32u);
    EXPECT_EQ(test::DecodePng(dir.File("frame_checkimage.png")).rgb, (std::vector<std::uint8_t>{255, 0, 255, 0, 255, 0}));
    EXPECT_EQ(DescribeFailures(report), "");
}

TEST(Run, ASecondRunReplacesTheOutputs) {
    ScratchDir dir;
    const std::string input = dir.File("again.exr");
    test::WriteExr(input, ExrFixture::Generated(40, 30, [](int x, int y) { return Imf::Rgba(x, y, 0, 1); }));
    RecordingDebugOutput debug;
    ASSERT_TRUE(RunConversion(input, debug).Succeeded());
    test::WriteExr(input, test::WorkedExample());
    ASSERT_TRUE(RunConversion(input, debug).Succeeded());
    EXPECT_EQ(ReadFileBytes(dir.File("again_txt.txt")).size(), 62u);
    EXPECT_EQ(ReadFileBytes(dir.File("again_bin.bytes")).size(), 32u);
    EXPECT_EQ(test::DecodePng(dir.File("again_checkimage.png")).width, 2u);
}

TEST(Run, AShortInputPathWritesIntoTheCurrentFolder) {
    ScratchDir dir;
    InFolder here(dir.path());
    test::WriteExr("a.x", test::WorkedExample());  // three bytes: base is empty
    RecordingDebugOutput debug;
    ASSERT_TRUE(RunConversion("a.x", debug).Succeeded());
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"_bin.bytes", "_checkimage.png", "_txt.txt", "a.x"}));
}

TEST(Run, AnUnreadableInputWritesNothing) {
    ScratchDir dir;
    InFolder here(dir.path());
    test::WriteFileBytes("damaged.exr", std::string("\x76\x2f\x31\x01\x02\x00\x00\x00garbage", 16));
    const std::string inputs[] = {"", "missing.exr", "damaged.exr"};
    for (const std::string& input : inputs) {
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        EXPECT_EQ(report.outcome, ConversionReport::Outcome::InputUnreadable) << input;
        EXPECT_FALSE(report.inputError.empty());
        EXPECT_EQ(DescribeFailures(report), report.inputError);
        EXPECT_TRUE(debug.messages.empty());
        EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"damaged.exr"}) << input;
    }
}

TEST_P(RunSchedules, ALargeImageComesOutTheSame) {
    ScratchDir dir;
    const std::string input = dir.File("large.exr");
    test::WriteExr(input, ExrFixture::Generated(301, 211, [](int x, int y) {
        return Imf::Rgba(float((x * 7919 + y * 104729) % 1000), float(x ^ y), float(x) / (y + 1), 1);
    }));
    RecordingDebugOutput debug;
    ASSERT_TRUE(RunConversion(input, debug).Succeeded());
    const std::string text = ReadFileBytes(dir.File("large_txt.txt"));
    const std::string binary = ReadFileBytes(dir.File("large_bin.bytes"));
    const test::DecodedPng image = test::DecodePng(dir.File("large_checkimage.png"));
    ASSERT_TRUE(RunConversion(input, debug, GetParam().options).Succeeded());
    EXPECT_TRUE(ReadFileBytes(dir.File("large_txt.txt")) == text);
    EXPECT_TRUE(ReadFileBytes(dir.File("large_bin.bytes")) == binary);
    EXPECT_EQ(test::DecodePng(dir.File("large_checkimage.png")).rgb, image.rgb);
}

#ifndef _WIN32
// POSIX only: a full device and a folder made read-only for an unprivileged child process. The
// Windows build checks its own kinds of refusal in windows/WindowsTest.cpp.
TEST_P(RunSchedules, FailedOutputsAreNamedAndTheOthersStillWritten) {
    // 64 × 64 pixels of noise: a binary output of 13 blocks, a check image of a few.
    std::uint32_t noise = 7;
    const ExrFixture fixture = ExrFixture::Generated(64, 64, [&](int, int) {
        noise = noise * 1664525u + 1013904223u;
        return Imf::Rgba(float(noise >> 20), float((noise >> 8) & 0xfff) - 2048.0f, float(noise & 0xff), 1);
    });
    const auto outcome = test::InSmallFileSystem(1 << 20, [&](const std::string& folder) {
        const std::string input = folder + "/f.exr";
        test::WriteExr(input, fixture);
        // The text output is refused, the binary one runs into a full disk; the check image,
        // last, still fits.
        fs::create_directory(folder + "/f_txt.txt");
        test::FillFileSystem(folder, "filler", 24 << 10);
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug, GetParam().options);
        std::string seen = report.outcome == ConversionReport::Outcome::Converted ? "" : "not converted\n";
        // The message with the folder left out of its paths.
        std::string described = DescribeFailures(report);
        for (std::size_t at; (at = described.find(folder + "/")) != std::string::npos;) described.erase(at, folder.size() + 1);
        seen += described + "\n";
        seen += std::to_string(test::DecodePng(folder + "/f_checkimage.png").width) + "\n";
        for (const std::string& name : test::FilesIn(folder)) seen += name + " ";
        return seen;
    });
    if (!outcome) GTEST_SKIP() << "no file system of our own can be mounted here";
    EXPECT_EQ(*outcome, "cannot write \"f_txt.txt\": Is a directory\n"
                        "cannot write \"f_bin.bytes\": No space left on device\n"
                        "64\nf.exr f_checkimage.png f_txt.txt filler ");
}

TEST_P(RunSchedules, AFullDiskFailsTheCheckImageToo) {
    const auto outcome = test::InSmallFileSystem(1 << 20, [&](const std::string& folder) {
        const std::string input = folder + "/g.exr";
        test::WriteExr(input, test::WorkedExample());
        test::WriteFileBytes(folder + "/g_checkimage.png", "earlier");
        // Room for the text and binary outputs, one block each, and no more.
        test::FillFileSystem(folder, "filler", 8 << 10);
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug, GetParam().options);
        std::string seen;
        for (const OutputFailure& failure : report.failures)
            seen += fs::path(failure.path).filename().string() + ": " + failure.reason + "\n";
        seen += ReadFileBytes(folder + "/g_checkimage.png") + "\n";
        for (const std::string& name : test::FilesIn(folder)) seen += name + " ";
        return seen;
    });
    if (!outcome) GTEST_SKIP() << "no file system of our own can be mounted here";
    EXPECT_EQ(*outcome, "g_checkimage.png: No space left on device\nearlier\n"
                        "filler g.exr g_bin.bytes g_checkimage.png g_txt.txt ");
}

TEST(Run, AReadOnlyFolderFailsEveryOutput) {
    ScratchDir dir;
    const std::string input = dir.File("ro.exr");
    test::WriteExr(input, test::WorkedExample());
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // Permissions do not bind root, so root runs the conversion as nobody in a child process;
    // the child's exit status says whether the report was as expected.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        bool expected = report.outcome == ConversionReport::Outcome::Converted && report.failures.size() == 3;
        for (const OutputFailure& failure : report.failures) expected = expected && failure.reason == "Permission denied";
        _exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: unexpected report, 3: cannot drop privileges";
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"ro.exr"});
}

#endif  // _WIN32

}  // namespace
}  // namespace quorvel
