// The whole run: naming, order, the debug lines, and what becomes of each kind of failure.
#include "conversion/ConversionRun.h"
#include "conversion/StripPipeline.h"
#include "conversion/read/ExrLoader.h"
#include "os/Threads.h"
#include "os/SystemError.h"
#include "tests/support/DamagedFiles.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_TEST_ASAN 1
#endif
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

using test::FilesIn;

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

// Every run behaves the same whether its outputs are written in turn on the caller's thread or
// streamed on one thread or several.
struct Schedule {
    const char* name;
    RunOptions options;
};
// A failing case's schedule by its name in the test's output, not as a dump of its bytes.
void PrintTo(const Schedule& schedule, std::ostream* out) { *out << schedule.name; }

class RunSchedules : public testing::TestWithParam<Schedule> {};

RunOptions Streamed(unsigned threads) {
    RunOptions options;
    options.streamed = true;
    options.exportThreads = threads;
    return options;
}

INSTANTIATE_TEST_SUITE_P(, RunSchedules,
                         testing::Values(Schedule{"Sequential", {}}, Schedule{"Streamed", Streamed(1)},
                                         Schedule{"StreamedOnTwoThreads", Streamed(2)},
                                         Schedule{"StreamedOnFiveThreads", Streamed(5)},
                                         Schedule{"StreamedOnSixteenThreads", Streamed(16)}),
                         [](const testing::TestParamInfo<Schedule>& info) { return info.param.name; });

TEST_P(RunSchedules, WritesThreeOutputsAndAnnouncesThem) {
    ScratchDir dir;
    const std::string input = dir.File("frame.exr");
    test::WriteExr(input, test::WorkedExample());
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(input, debug, GetParam().options);

    ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
    EXPECT_EQ(debug.messages,
              (std::vector<std::string>{"Importing: 2;1\r\n", dir.File("frame_txt.txt"), dir.File("frame_bin.bytes"),
                                        dir.File("frame_checkimage.png")}));
    EXPECT_EQ(ReadFileBytes(dir.File("frame_txt.txt")), test::kWorkedExampleText);
    EXPECT_EQ(ReadFileBytes(dir.File("frame_bin.bytes")).size(), 32u);
    EXPECT_EQ(test::DecodePng(dir.File("frame_checkimage.png")).rgb,
              (std::vector<std::uint8_t>{255, 0, 255, 0, 255, 0}));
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

// An input that changes while it is read (rewritten in place, as `cat new.exr > in.exr` or `dd
// conv=notrunc` do, or replaced under its name) gives no outputs: what was read may be a mix of
// two frames. The change comes when the run announces the frame, after the file was opened and
// before a pixel was read.
class ChangingOnImport final : public DebugOutput {
public:
    explicit ChangingOnImport(std::function<void()> change) : m_change(std::move(change)) {}
    void Write(const char* message) override {
        messages.emplace_back(message);
        if (messages.size() == 1) m_change();
    }
    std::vector<std::string> messages;

private:
    std::function<void()> m_change;
};

TEST_P(RunSchedules, AnInputThatChangesWhileItIsReadGivesNoOutputs) {
    auto frame = [](float value) {
        ExrFixture fixture = ExrFixture::Generated(64, 80, [=](int x, int y) { return Imf::Rgba(value, x, y, 1); });
        fixture.compression = Imf::NO_COMPRESSION;
        return test::ExrBytes(fixture);
    };
    const std::string before = frame(1.0f), after = frame(2.0f);
    ASSERT_EQ(before.size(), after.size());
    struct Case {
        const char* name;
        bool replace;  // else rewritten in place
    };
    std::vector<Case> cases = {{"rewritten in place", false}};
#ifndef _WIN32
    cases.push_back({"replaced under its name", true});  // Windows keeps an open file's name
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string input = dir.File("in.exr");
        test::WriteFileBytes(input, before);
        // Modified a minute ago, as a file is that someone then rewrites.
        fs::last_write_time(input, fs::last_write_time(input) - std::chrono::minutes(1));
        ChangingOnImport debug([&] {
            if (c.replace) {
                test::WriteFileBytes(dir.File("new.exr"), after);
                fs::rename(dir.File("new.exr"), input);
            } else {
                std::fstream file(input, std::ios::in | std::ios::out | std::ios::binary);
                file.write(after.data(), static_cast<std::streamsize>(after.size()));
            }
        });
        const ConversionReport report = RunConversion(input, debug, GetParam().options);
        EXPECT_EQ(report.outcome, ConversionReport::Outcome::InputUnreadable);
        EXPECT_EQ(DescribeFailures(report), "\"" + input + "\" changed while it was being read");
        EXPECT_EQ(debug.messages.front(), "Importing: 64;80\r\n");
        EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"in.exr"});
    }
}

#ifndef _WIN32
// A named pipe, a device, a socket or a folder is refused at once, without waiting for a writer
// as opening a named pipe for reading would.
TEST(Run, AnInputThatIsNoRegularFileIsRefusedWithoutWaiting) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.File("pipe.exr").c_str(), 0600), 0);
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.File("socket.exr");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_directory(dir.File("folder.exr"));
    struct Case {
        std::string input;
        std::string reason;
    };
    const Case cases[] = {
        {dir.File("pipe.exr"), "Not a regular file (a named pipe)"},
        {"/dev/zero", "Not a regular file (a device)"},
        {socketPath, "Not a regular file (a socket)"},
        {dir.File("folder.exr"), "Is a directory"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> said = test::InChildProcess([&] {
            alarm(20);  // a run that waits on the pipe ends here, and the test fails
            RecordingDebugOutput debug;
            const ConversionReport report = RunConversion(c.input, debug);
            return std::to_string(static_cast<int>(report.outcome)) + " " + DescribeFailures(report);
        });
        ASSERT_TRUE(said.has_value());
        EXPECT_EQ(*said, std::to_string(static_cast<int>(ConversionReport::Outcome::InputUnreadable)) +
                             " cannot read \"" + c.input + "\": " + c.reason);
    }
    close(listening);
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"folder.exr", "pipe.exr", "socket.exr"}));
}
#endif

// The loader announces the size before it allocates, so an allocation failure follows the
// line, even when the header also claims more than the file holds.
TEST(Run, TheImportingLineComesBeforeAnAllocationFailure) {
    ScratchDir dir;
    const std::string input = dir.File("tall.exr");
    const std::string good = test::ExrBytes(test::WorkedExample());
    test::WriteFileBytes(input, test::WithDataWindow(good, 0, 0, 399, 738197803, 64));
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(input, debug);
    EXPECT_EQ(report.outcome, ConversionReport::Outcome::OutOfMemory);
    EXPECT_NE(DescribeFailures(report).find("400 x 738197804"), std::string::npos) << DescribeFailures(report);
    EXPECT_EQ(debug.messages, std::vector<std::string>{"Importing: 400;738197804\r\n"});
}

// Tall enough for some ten strips, so that the threads of every schedule decode.
TEST_P(RunSchedules, ALargeImageComesOutTheSame) {
    ScratchDir dir;
    const std::string input = dir.File("large.exr");
    test::WriteExr(input, ExrFixture::Generated(301, 2300, [](int x, int y) {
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

// The work runs exactly once: on a thread of its own while threads can be had.
TEST(Threads, WorkRunsOnceOnAThreadOfItsOwn) {
    std::vector<std::thread::id> ran(3);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < ran.size(); ++i)
            StartThreadOrRunHere(threads, [&ran, i] { ran[i] = std::this_thread::get_id(); });
    }
    std::set<std::thread::id> distinct(ran.begin(), ran.end());
    EXPECT_EQ(distinct.size(), ran.size());
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(distinct.count(std::thread::id()), 0u);
}

// A pipeline lends the threads that have nothing else to do: a task an output runs through it
// while it completes reaches every other thread of the pipeline at once, and the lender returns
// only once every run of it has returned.
TEST(StripPipeline, LendsItsIdleThreadsToAnOutputThatCompletes) {
    constexpr unsigned kThreads = 4;
    struct Seen {
        std::atomic<unsigned> arrived{0};
        std::atomic<unsigned> returned{0};
        unsigned returnedWhenLent = 0;
    } seen;
    struct Lending final : Exporter {
        Lending(ThreadLender& idle, Seen& seen) : idleThreads(idle), seen(seen) {}
        void Append(const PixelSpan&) override {}
        void Complete() override {
            idleThreads.Run(
                [this] {
                    // Each run waits (at most ten seconds) until every thread has come.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    ++seen.arrived;
                    while (seen.arrived < kThreads && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ++seen.returned;
                },
                kThreads - 1);
            seen.returnedWhenLent = seen.returned;
        }
        ExportResult PutInPlace() override { return {}; }

        ThreadLender& idleThreads;
        Seen& seen;
    };

    ScratchDir dir;
    const std::string input = dir.File("lend.exr");
    test::WriteExr(input,
                   ExrFixture::Generated(64, 64, [](int x, int y) { return Imf::Rgba(float(x), float(y), 0, 1); }));
    RgbaImage image;
    RecordingDebugOutput debug;
    RgbaFrameReader reader(input.c_str(), image, debug);
    const std::vector<PipelineOutput> outputs = {
        {"lending", "lent at", dir.File("unused"),
         [&seen](ThreadLender& idle) { return std::make_unique<Lending>(idle, seen); }, kDecodeRank - 1}};
    PipelineSchedule schedule;
    schedule.threads = kThreads;
    ConversionReport report;
    ASSERT_EQ(RunStripPipeline(
                  reader, outputs, schedule, [] {}, report),
              PipelineEnd::Done);
    EXPECT_EQ(seen.arrived, kThreads);
    EXPECT_EQ(seen.returnedWhenLent, kThreads);
}

TEST(SystemError, FailureReasonsAreTheSystemsWords) {
    EXPECT_EQ(FailureReason(std::bad_alloc()), std::generic_category().message(ENOMEM));
    EXPECT_EQ(FailureReason(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
              std::generic_category().message(EAGAIN));
    EXPECT_EQ(FailureReason(std::runtime_error("odd")), "odd");
}

// An image large enough for a run to split its text and binary outputs among two threads (more
// than a million pixels), and its outputs written without threads.
struct LargeRun {
    ScratchDir dir;
    std::string input = dir.File("split.exr");
    std::string text, binary;
    std::vector<std::uint8_t> rgb;

    LargeRun() {
        ExrFixture fixture = ExrFixture::Generated(1100, 960, [](int x, int y) {
            return Imf::Rgba(float((x * 7919 + y * 104729) % 1000) / 7, float(x ^ y), float(x) / (y + 1), 1);
        });
        fixture.compression = Imf::NO_COMPRESSION;
        test::WriteExr(input, fixture);
        RecordingDebugOutput debug;
        if (!RunConversion(input, debug).Succeeded()) return;
        text = ReadFileBytes(dir.File("split_txt.txt"));
        binary = ReadFileBytes(dir.File("split_bin.bytes"));
        rgb = test::DecodePng(dir.File("split_checkimage.png")).rgb;
    }
    // The run with `options` wrote the same outputs.
    bool SameOutputs(const RunOptions& options) const {
        RecordingDebugOutput debug;
        return RunConversion(input, debug, options).Succeeded() && ReadFileBytes(dir.File("split_txt.txt")) == text &&
               ReadFileBytes(dir.File("split_bin.bytes")) == binary &&
               test::DecodePng(dir.File("split_checkimage.png")).rgb == rgb;
    }
};

// Made once for the tests that need it.
const LargeRun& TheLargeRun() {
    static const LargeRun run;
    return run;
}

RunOptions AllThreads() {
    RunOptions options;
    options.streamed = true;
    options.exportThreads = 7;
    return options;
}

TEST(Run, ThreadsWriteTheSameOutputs) {
    const LargeRun& run = TheLargeRun();
    ASSERT_FALSE(run.binary.empty());
    EXPECT_TRUE(run.SameOutputs(AllThreads()));
}

// The streamed schedule writes what the whole-image one writes, for either reader, on any number
// of threads, when the frame is decoded in many strips.
TEST(Run, StreamedRunsWriteTheSameOutputs) {
    struct Storage {
        const char* what;  // and which reader takes it
        Imf::Compression compression;
        bool tiled;
    };
    const Storage storages[] = {
        {"ZIP scan lines, chunk decoder", Imf::ZIP_COMPRESSION, false},
        {"uncompressed scan lines, chunk decoder", Imf::NO_COMPRESSION, false},
        {"PIZ tiles, C++ reader", Imf::PIZ_COMPRESSION, true},
        {"B44 scan lines, C++ reader", Imf::B44_COMPRESSION, false},
    };
    ScratchDir dir;
    const std::string input = dir.File("strips.exr");
    for (const Storage& storage : storages) {
        SCOPED_TRACE(storage.what);
        // 1200 × 600: 13 strips for the chunk decoder, 2 for the C++ reader.
        ExrFixture fixture = ExrFixture::Generated(1200, 600, [](int x, int y) {
            return Imf::Rgba(float((x * 7919 + y * 104729) % 1000) / 7, float(x ^ y) - 300, float(x) / (y + 1), 1);
        });
        fixture.compression = storage.compression;
        fixture.tiled = storage.tiled;
        test::WriteExr(input, fixture);
        RecordingDebugOutput debug;
        ASSERT_TRUE(RunConversion(input, debug).Succeeded());
        const std::string text = ReadFileBytes(dir.File("strips_txt.txt"));
        const std::string binary = ReadFileBytes(dir.File("strips_bin.bytes"));
        const std::string png = ReadFileBytes(dir.File("strips_checkimage.png"));
        const std::vector<std::uint8_t> pixels = test::DecodePng(dir.File("strips_checkimage.png")).rgb;
        for (unsigned threads : {1u, 2u, 5u}) {
            RecordingDebugOutput streamedDebug;
            const ConversionReport report = RunConversion(input, streamedDebug, Streamed(threads));
            ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
            EXPECT_EQ(streamedDebug.messages, debug.messages);
            EXPECT_TRUE(ReadFileBytes(dir.File("strips_txt.txt")) == text) << threads << " threads";
            EXPECT_TRUE(ReadFileBytes(dir.File("strips_bin.bytes")) == binary) << threads << " threads";
            // On several threads the check image is compressed in pieces: the same pixels, and on
            // one thread the same bytes.
            if (threads == 1) {
                EXPECT_TRUE(ReadFileBytes(dir.File("strips_checkimage.png")) == png);
            }
            EXPECT_TRUE(test::DecodePng(dir.File("strips_checkimage.png")).rgb == pixels) << threads << " threads";
        }
    }
}

// An input that fails part-way through a streamed run, after some of its strips have been
// written, leaves the earlier outputs as they were and no temporary.
TEST(Run, AnInputFailingPartWayKeepsTheEarlierOutputs) {
    struct Storage {
        const char* what;
        Imf::Compression compression;
        bool tiled;
    };
    const Storage storages[] = {
        {"ZIP scan lines", Imf::ZIP_COMPRESSION, false},
        {"PIZ tiles", Imf::PIZ_COMPRESSION, true},
    };
    for (const Storage& storage : storages) {
        SCOPED_TRACE(storage.what);
        ScratchDir dir;
        const std::string input = dir.File("cut.exr");
        test::WriteFileBytes(dir.File("cut_txt.txt"), "earlier text");
        test::WriteFileBytes(dir.File("cut_bin.bytes"), "earlier binary");
        test::WriteFileBytes(dir.File("cut_checkimage.png"), "earlier image");
        ExrFixture fixture = ExrFixture::Generated(
            1200, 600, [](int x, int y) { return Imf::Rgba(float((x * 31 + y * 17) % 256), float(y), float(x), 1); });
        fixture.compression = storage.compression;
        fixture.tiled = storage.tiled;
        const std::string bytes = test::ExrBytes(fixture);
        test::WriteFileBytes(input, bytes.substr(0, bytes.size() * 9 / 10));
        for (unsigned threads : {1u, 2u}) {
            RecordingDebugOutput debug;
            const ConversionReport report = RunConversion(input, debug, Streamed(threads));
            EXPECT_EQ(report.outcome, ConversionReport::Outcome::InputUnreadable) << DescribeFailures(report);
            EXPECT_NE(report.inputError.find(input), std::string::npos) << report.inputError;
            EXPECT_EQ(ReadFileBytes(dir.File("cut_txt.txt")), "earlier text");
            EXPECT_EQ(ReadFileBytes(dir.File("cut_bin.bytes")), "earlier binary");
            EXPECT_EQ(ReadFileBytes(dir.File("cut_checkimage.png")), "earlier image");
            EXPECT_EQ(FilesIn(dir.path()),
                      (std::vector<std::string>{"cut.exr", "cut_bin.bytes", "cut_checkimage.png", "cut_txt.txt"}));
        }
    }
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
        for (std::size_t at; (at = described.find(folder + "/")) != std::string::npos;)
            described.erase(at, folder.size() + 1);
        seen += described + "\n";
        seen += fs::exists(folder + "/f_checkimage.png")
                    ? std::to_string(test::DecodePng(folder + "/f_checkimage.png").width) + "\n"
                    : "no check image\n";
        for (const std::string& name : test::FilesIn(folder)) seen += name + " ";
        return seen;
    });
    if (!outcome) GTEST_SKIP() << "no file system of our own can be mounted here";
    const std::string whenTheCheckImageFits =
        "cannot write \"f_txt.txt\": Is a directory\n"
        "cannot write \"f_bin.bytes\": No space left on device\n"
        "64\nf.exr f_checkimage.png f_txt.txt filler ";
    if (!GetParam().options.streamed) {
        EXPECT_EQ(*outcome, whenTheCheckImageFits);
        return;
    }
    // Streamed, the check image may be written while the binary output still holds the last
    // of the room: then it fails too, and is not there. Either way, nothing else is.
    EXPECT_TRUE(*outcome == whenTheCheckImageFits || *outcome ==
                                                         "cannot write \"f_txt.txt\": Is a directory\n"
                                                         "cannot write \"f_bin.bytes\": No space left on device\n"
                                                         "cannot write \"f_checkimage.png\": No space left on device\n"
                                                         "no check image\nf.exr f_txt.txt filler ")
        << *outcome;
}

TEST_P(RunSchedules, AFullDiskFailsTheCheckImageToo) {
    const bool streamed = GetParam().options.streamed;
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
        if (!streamed) {
            seen += ReadFileBytes(folder + "/g_checkimage.png") + "\n";
            for (const std::string& name : test::FilesIn(folder)) seen += name + " ";
            return seen;
        }
        // Streamed, the three outputs are written at once and any of them may find the disk
        // full: each is then either whole and not reported, or reported and as it was before
        // (the text and binary ones new, so not there), and nothing else is left.
        bool consistent = !report.failures.empty();
        auto failed = [&](const char* name) {
            return seen.find(std::string(name) + ": No space left on device\n") != std::string::npos;
        };
        const std::string text = folder + "/g_txt.txt", binary = folder + "/g_bin.bytes";
        consistent &= failed("g_txt.txt") ? !fs::exists(text) : ReadFileBytes(text) == test::kWorkedExampleText;
        consistent &= failed("g_bin.bytes") ? !fs::exists(binary) : ReadFileBytes(binary).size() == 32;
        consistent &= failed("g_checkimage.png") ? ReadFileBytes(folder + "/g_checkimage.png") == "earlier"
                                                 : test::DecodePng(folder + "/g_checkimage.png").width == 2;
        consistent &= report.failures.size() ==
                      std::size_t{failed("g_txt.txt")} + failed("g_bin.bytes") + failed("g_checkimage.png");
        std::size_t others = 0;
        for (const std::string& name : test::FilesIn(folder))
            others += name != "filler" && name != "g.exr" && name.rfind("g_", 0) != 0;
        return consistent && others == 0 ? std::string("consistent") : seen + "inconsistent";
    });
    if (!outcome) GTEST_SKIP() << "no file system of our own can be mounted here";
    EXPECT_EQ(*outcome, streamed ? "consistent"
                                 : "g_checkimage.png: No space left on device\nearlier\n"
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
        for (const OutputFailure& failure : report.failures)
            expected = expected && failure.reason == "Permission denied";
        _exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: unexpected report, 3: cannot drop privileges";
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"ro.exr"});
}

#ifndef QUORVEL_TEST_ASAN
// Out of memory once the input is read: each output that cannot have its buffers fails with the
// system's words and leaves nothing behind, and the run still returns its report.
TEST(Run, OutputsWithoutMemoryAreFailuresNotACrash) {
    ScratchDir dir;
    const std::string input = dir.File("m.exr");
    test::WriteExr(input, test::WorkedExample());
    const auto seen = test::InChildProcess([&] {
        RgbaImage warmUp;  // the loader's own first-use allocations, made before the limit
        std::int32_t width = 0, height = 0;
        NullDebugOutput quiet;
        ReadRgbaImage(input.c_str(), warmUp, width, height, quiet);
        unsigned long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // No more address space, and whatever free room the heap still holds from earlier tests
        // taken up in small blocks; then 512 KiB given back: room for reading the 2 × 1 input
        // again, not for a 1 MiB output buffer.
        std::vector<void*> taken;
        taken.reserve(1 << 16);
        const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 10);
        const rlimit limit{bytes, bytes};
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(test::kNotHere);
        constexpr std::size_t kBlock = 16 << 10;
        for (void* block; taken.size() < taken.capacity() && (block = std::malloc(kBlock)) != nullptr;)
            taken.push_back(block);
        for (std::size_t i = 0; i < (512 << 10) / kBlock && !taken.empty(); ++i) {
            std::free(taken.back());
            taken.pop_back();
        }
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        std::string lines = report.outcome == ConversionReport::Outcome::Converted ? "" : report.inputError + "\n";
        for (const OutputFailure& failure : report.failures)
            lines += fs::path(failure.path).filename().string() + ": " + failure.reason + "\n";
        return lines;
    });
    if (!seen) GTEST_SKIP() << "the address space cannot be limited here";
    EXPECT_EQ(*seen,
              "m_txt.txt: Cannot allocate memory\nm_bin.bytes: Cannot allocate memory\n"
              "m_checkimage.png: Cannot allocate memory\n");
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"m.exr"});
}

// Runs `body` in a child process in which no thread can be started: every thread's stack is
// made larger than the address space the child may still take. The child's exit status is
// body's, 134 if it aborted; an alarm ends a child that hangs.
int ExitStatusWhereNoThreadStarts(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == -1) return -1;
    if (child == 0) {
        alarm(60);
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, std::size_t{1} << 36) != 0 ||
            pthread_setattr_default_np(&attributes) != 0)
            _exit(90);
        unsigned long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(91);
        try {
            std::thread probe([] {});
            probe.join();
            _exit(92);
        } catch (const std::system_error&) {}
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr const char* kChildStatuses =
    "1: wrong result, 90: cannot set the thread stack, 91: cannot limit the address space, "
    "92: threads still start, 134: aborted";

TEST(Threads, WithoutThreadsTheWorkRunsOnTheCaller) {
    EXPECT_EQ(ExitStatusWhereNoThreadStarts([] {
                  std::vector<std::thread::id> ran(4);
                  {
                      std::vector<std::jthread> threads;
                      for (std::size_t i = 0; i < ran.size(); ++i)
                          StartThreadOrRunHere(threads, [&ran, i] { ran[i] = std::this_thread::get_id(); });
                  }
                  return std::set<std::thread::id>(ran.begin(), ran.end()) == std::set{std::this_thread::get_id()} ? 0
                                                                                                                   : 1;
              }),
              0)
        << kChildStatuses;
}

TEST(Run, WithoutThreadsARunStillWritesTheSameOutputs) {
    const LargeRun& run = TheLargeRun();
    ASSERT_FALSE(run.binary.empty());
    EXPECT_EQ(ExitStatusWhereNoThreadStarts([&run] { return run.SameOutputs(AllThreads()) ? 0 : 1; }), 0)
        << kChildStatuses;
}
#endif  // QUORVEL_TEST_ASAN

#endif  // _WIN32

}  // namespace
}  // namespace quorvel
