// Outputs that cannot be written whole: a full disk under each output in turn, and a file-size
// limit that stops some of them part-way. Every failed output is reported by name with the
// system's reason and removed; the others are written exactly as without the fault.
#include "ConversionRun.h"
#include "OutputFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

// POSIX only: a full device and a file-size limit. The Windows build checks its own kinds of
// refusal in windows/WindowsTest.cpp.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

using test::ExrFixture;
using test::ReadFileBytes;
using test::RecordingDebugOutput;
using test::ScratchDir;
namespace fs = std::filesystem;

// Noise, so that the text is larger than the binary output and that larger than the PNG, and
// the text larger than the output buffer, so that it fails part-way under a limit.
ExrFixture Noisy() {
    std::mt19937 random(11);
    return ExrFixture::Generated(211, 197, [&](int, int) {
        return Imf::Rgba(float(random() % 4096) / 37.0f, float(random() % 100) - 50.0f, float(random() % 7), 1.0f);
    });
}

std::vector<std::string> OutputsOf(const OutputPaths& paths) { return {paths.textPath, paths.binaryPath, paths.imagePath}; }

// The three outputs of a conversion without faults, as bytes, in the order written.
std::vector<std::string> ReferenceOutputs(const ExrFixture& fixture) {
    ScratchDir dir;
    test::WriteExr(dir.File("reference.exr"), fixture);
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(dir.File("reference.exr"), debug);
    if (!report.Succeeded()) throw std::runtime_error(DescribeFailures(report));
    std::vector<std::string> outputs;
    for (const std::string& path : OutputsOf(report.paths)) outputs.push_back(ReadFileBytes(path));
    return outputs;
}

TEST(OutputFault, AFullDiskUnderAnyOutputFailsThatOneAlone) {
    const ExrFixture fixture = Noisy();
    const std::vector<std::string> reference = ReferenceOutputs(fixture);
    for (std::size_t full = 0; full < 3; ++full) {
        SCOPED_TRACE(testing::Message() << "output " << full << " on a full disk");
        ScratchDir dir;
        const std::string input = dir.File("frame.exr");
        test::WriteExr(input, fixture);
        const std::vector<std::string> outputs = OutputsOf(DeriveOutputPaths(input));
        fs::create_symlink("/dev/full", outputs[full]);

        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        EXPECT_EQ(report.outcome, ConversionReport::Outcome::Converted);
        ASSERT_EQ(report.failures.size(), 1u) << DescribeFailures(report);
        EXPECT_EQ(report.failures[0].path, outputs[full]);
        EXPECT_EQ(report.failures[0].reason, "No space left on device");
        for (std::size_t i = 0; i < 3; ++i) {
            if (i == full)
                EXPECT_FALSE(fs::exists(fs::symlink_status(outputs[i])));
            else
                EXPECT_EQ(ReadFileBytes(outputs[i]), reference[i]) << outputs[i];
        }
    }
}

// Converts `input` in a child process whose files may grow to `limit` bytes, with SIGXFSZ
// ignored so that an oversized write fails instead of killing the process. Returns the
// child's report as "path: reason" lines.
std::string ConvertWithFileSizeLimit(const std::string& input, rlim_t limit) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child == -1) throw std::runtime_error("fork");
    if (child == 0) {
        close(pipeEnds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit size{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(3);
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        std::string lines = report.outcome == ConversionReport::Outcome::Converted ? "" : "input: " + report.inputError + "\n";
        for (const OutputFailure& failure : report.failures) lines += failure.path + ": " + failure.reason + "\n";
        const bool written = write(pipeEnds[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        _exit(written ? 0 : 4);
    }
    close(pipeEnds[1]);
    std::string lines;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the limited conversion did not finish: status " + std::to_string(status));
    return lines;
}

TEST(OutputFault, AFileSizeLimitFailsExactlyTheOutputsAboveIt) {
    const ExrFixture fixture = Noisy();
    const std::vector<std::string> reference = ReferenceOutputs(fixture);
    const std::size_t text = reference[0].size(), binary = reference[1].size(), image = reference[2].size();
    ASSERT_GT(text, binary);
    ASSERT_GT(binary, image);
    ASSERT_GT(text, OutputFile::kBufferSize + 1);

    struct Case {
        std::size_t limit;
        bool fails[3];  // text, binary, image
    };
    const Case cases[] = {
        {image - 1, {true, true, true}},
        {image, {true, true, false}},  // a file may reach the limit exactly
        {binary - 1, {true, true, false}},
        {binary, {true, false, false}},
        {OutputFile::kBufferSize + 1, {true, false, false}},  // the first megabyte is written
        {text, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " bytes");
        ScratchDir dir;
        const std::string input = dir.File("limited.exr");
        test::WriteExr(input, fixture);
        const std::vector<std::string> outputs = OutputsOf(DeriveOutputPaths(input));

        std::string expected;
        for (std::size_t i = 0; i < 3; ++i)
            if (c.fails[i]) expected += outputs[i] + ": File too large\n";
        EXPECT_EQ(ConvertWithFileSizeLimit(input, c.limit), expected);
        for (std::size_t i = 0; i < 3; ++i) {
            if (c.fails[i])
                EXPECT_FALSE(fs::exists(outputs[i])) << outputs[i] << " left behind";
            else
                EXPECT_EQ(ReadFileBytes(outputs[i]), reference[i]) << outputs[i];
        }
    }
}

}  // namespace
}  // namespace quorvel
#endif  // _WIN32
