// Outputs that cannot be written whole: a full disk under each output in turn, and a file-size
// limit that stops some of them part-way. Every failed output is reported by name with the
// system's reason and removed; the others are written exactly as without the fault.
#include "conversion/ConversionRun.h"
#include "os/OutputFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>

// POSIX only: a full device and a file-size limit. The Windows build checks its own kinds of
// refusal in windows/WindowsTest.cpp.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

std::vector<std::string> OutputsOf(const OutputPaths& paths) {
    return {paths.textPath, paths.binaryPath, paths.imagePath};
}

// The three outputs of a conversion without faults, as bytes, in the order written (the check
// image without its record of the input, which names the path; see test::ReadOutputBytes).
std::vector<std::string> ReferenceOutputs(const ExrFixture& fixture) {
    ScratchDir dir;
    test::WriteExr(dir.File("reference.exr"), fixture);
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(dir.File("reference.exr"), debug);
    if (!report.Succeeded()) throw std::runtime_error(DescribeFailures(report));
    std::vector<std::string> outputs;
    for (const std::string& path : OutputsOf(report.paths)) outputs.push_back(test::ReadOutputBytes(path));
    return outputs;
}

TEST(OutputFault, AFullDiskUnderAnyOutputFailsThatOneAloneAndKeepsItsEarlierFile) {
    const ExrFixture fixture = Noisy();
    const std::vector<std::string> reference = ReferenceOutputs(fixture);
    const std::uint64_t text = reference[0].size(), binary = reference[1].size(), image = reference[2].size();
    // Room left on the disk once the input and the earlier outputs are there, chosen between the
    // sizes so that exactly one output runs out of it; the margins are far above the few blocks
    // that the earlier outputs give back as they are replaced.
    constexpr std::uint64_t kMargin = 32 << 10;
    ASSERT_GT(text, binary + image + 2 * kMargin);
    ASSERT_GT(binary, image + 2 * kMargin);
    ASSERT_GT(image, 2 * kMargin);
    const std::uint64_t room[3] = {binary + image + kMargin, text + image + kMargin, text + binary + image / 2};
    for (std::size_t full = 0; full < 3; ++full) {
        SCOPED_TRACE(testing::Message() << "output " << full << " runs into a full disk");
        const auto outcome = test::InSmallFileSystem(8 << 20, [&](const std::string& folder) {
            const std::string input = folder + "/frame.exr";
            test::WriteExr(input, fixture);
            const std::vector<std::string> outputs = OutputsOf(DeriveOutputPaths(input));
            for (const std::string& output : outputs) test::WriteFileBytes(output, "earlier");
            test::FillFileSystem(folder, "filler", room[full]);

            RecordingDebugOutput debug;
            const ConversionReport report = RunConversion(input, debug);
            std::string seen;
            for (const OutputFailure& failure : report.failures)
                seen += fs::path(failure.path).filename().string() + ": " + failure.reason + "\n";
            for (std::size_t i = 0; i < 3; ++i)
                if (test::ReadOutputBytes(outputs[i]) != (i == full ? "earlier" : reference[i]))
                    seen += outputs[i] + " is not as expected\n";
            for (const std::string& name : test::FilesIn(folder)) seen += name + " ";
            return seen;
        });
        if (!outcome) GTEST_SKIP() << "no file system of our own can be mounted here";
        const char* names[] = {"frame_txt.txt", "frame_bin.bytes", "frame_checkimage.png"};
        EXPECT_EQ(*outcome, std::string(names[full]) + ": No space left on device\n" +
                                "filler frame.exr frame_bin.bytes frame_checkimage.png frame_txt.txt ");
    }
}

// Converts `input` in a child process whose files may grow to `limit` bytes, with SIGXFSZ
// ignored so that an oversized write fails instead of killing the process. Returns the
// child's report as "path: reason" lines.
std::string ConvertWithFileSizeLimit(const std::string& input, rlim_t limit) {
    const auto lines = test::InChildProcess([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit size{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(3);
        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        std::string lines = report.outcome == ConversionReport::Outcome::Converted
                                ? ""
                                : "input: " + report.inputError + "\n";
        for (const OutputFailure& failure : report.failures) lines += failure.path + ": " + failure.reason + "\n";
        return lines;
    });
    if (!lines) throw std::runtime_error("the limited conversion did not run");
    return *lines;
}

TEST(OutputFault, AFileSizeLimitFailsExactlyTheOutputsAboveIt) {
    const ExrFixture fixture = Noisy();
    // Limits by the sizes of the outputs of the very input converted (the check image's record
    // names its path): text, binary, image, or the output buffer; plus an offset.
    enum Size { Text, Binary, Image, Buffer };
    struct Case {
        Size of;
        int offset;
        bool fails[3];  // text, binary, image
    };
    const Case cases[] = {
        {Image, -1, {true, true, true}},   {Image, 0, {true, true, false}},  // a file may reach the limit exactly
        {Binary, -1, {true, true, false}}, {Binary, 0, {true, false, false}},
        {Buffer, 1, {true, false, false}},  // the first megabyte is written
        {Text, 0, {false, false, false}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string input = dir.File("limited.exr");
        test::WriteExr(input, fixture);
        const std::vector<std::string> outputs = OutputsOf(DeriveOutputPaths(input));
        RecordingDebugOutput debug;
        ASSERT_TRUE(RunConversion(input, debug).Succeeded());
        std::vector<std::string> reference;
        for (const std::string& output : outputs) {
            reference.push_back(ReadFileBytes(output));
            fs::remove(output);
        }
        const std::size_t sizes[] = {reference[0].size(), reference[1].size(), reference[2].size(),
                                     OutputFile::kBufferSize};
        ASSERT_GT(sizes[Text], sizes[Binary]);
        ASSERT_GT(sizes[Binary], sizes[Image]);
        ASSERT_GT(sizes[Text], OutputFile::kBufferSize + 1);
        const std::size_t limit = sizes[c.of] + c.offset;
        SCOPED_TRACE(testing::Message() << "limit " << limit << " bytes");

        std::string expected;
        for (std::size_t i = 0; i < 3; ++i)
            if (c.fails[i]) expected += outputs[i] + ": File too large\n";
        EXPECT_EQ(ConvertWithFileSizeLimit(input, limit), expected);
        for (std::size_t i = 0; i < 3; ++i) {
            if (c.fails[i])
                EXPECT_FALSE(fs::exists(outputs[i])) << outputs[i] << " left behind";
            else
                EXPECT_EQ(ReadFileBytes(outputs[i]), reference[i]) << outputs[i];
        }
    }
}

// Whatever stands at an output's path is either replaced by the whole new file (a file, a link)
// or refused without being opened (a folder, a FIFO, whose opening would wait for a reader for
// ever); the other outputs are written all the same, and no temporary is left.
TEST(AtomicOutput, WhatStandsAtAnOutputPathIsReplacedOrRefused) {
    const ExrFixture fixture = test::WorkedExample();
    const std::vector<std::string> reference = ReferenceOutputs(fixture);
    enum class Thing { File, Link, DanglingLink, Folder, Fifo };
    struct Case {
        Thing thing;
        std::size_t output;   // text, binary, image
        const char* refusal;  // empty: replaced
    };
    const Case cases[] = {
        {Thing::File, 0, ""},
        {Thing::Link, 1, ""},
        {Thing::DanglingLink, 2, ""},
        {Thing::Folder, 0, "Is a directory"},
        {Thing::Fifo, 1, "Not a regular file (a named pipe)"},
        {Thing::Fifo, 2, "Not a regular file (a named pipe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "thing " << int(c.thing) << " at output " << c.output);
        ScratchDir dir;
        const std::string input = dir.File("f.exr");
        test::WriteExr(input, fixture);
        const std::vector<std::string> outputs = OutputsOf(DeriveOutputPaths(input));
        const std::string& at = outputs[c.output];
        const std::string target = dir.File("target");
        switch (c.thing) {
        case Thing::File: test::WriteFileBytes(at, "earlier"); break;
        case Thing::Link:
            test::WriteFileBytes(target, "elsewhere");
            fs::create_symlink(target, at);
            break;
        case Thing::DanglingLink: fs::create_symlink(target, at); break;
        case Thing::Folder: fs::create_directory(at); break;
        case Thing::Fifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
        }

        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        EXPECT_EQ(report.outcome, ConversionReport::Outcome::Converted);
        for (std::size_t i = 0; i < 3; ++i) {
            if (i == c.output && *c.refusal) continue;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outputs[i]))) << outputs[i];
            EXPECT_EQ(test::ReadOutputBytes(outputs[i]), reference[i]) << outputs[i];
        }
        if (*c.refusal) {
            ASSERT_EQ(report.failures.size(), 1u) << DescribeFailures(report);
            EXPECT_EQ(report.failures[0].path, at);
            EXPECT_EQ(report.failures[0].reason, c.refusal);
            EXPECT_EQ(fs::symlink_status(at).type(),
                      c.thing == Thing::Folder ? fs::file_type::directory : fs::file_type::fifo);
        } else {
            EXPECT_TRUE(report.Succeeded()) << DescribeFailures(report);
        }
        // A link's target is never written through, nor created.
        if (c.thing == Thing::Link) {
            EXPECT_EQ(ReadFileBytes(target), "elsewhere");
        }
        if (c.thing == Thing::DanglingLink) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        const std::size_t things = (c.thing == Thing::Link ? 1 : 0) + 4;  // the input and three outputs
        EXPECT_EQ(test::FilesIn(dir.path()).size(), things);
    }
}

TEST(AtomicOutput, NewFilesGetTheModeOfTheUmask) {
    ScratchDir dir;
    const std::string input = dir.File("m.exr");
    test::WriteExr(input, test::WorkedExample());
    // An earlier output with other permissions is replaced by a file with the usual ones.
    test::WriteFileBytes(dir.File("m_txt.txt"), "earlier");
    fs::permissions(dir.File("m_txt.txt"), fs::perms::owner_all | fs::perms::others_all);
    const mode_t previous = umask(027);
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(input, debug);
    umask(previous);
    ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
    for (const std::string& output : OutputsOf(report.paths)) {
        struct stat status;
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u) << output;
    }
}

TEST(AtomicOutput, TheTemporaryIsNamedAfterItsOutputAndTakesItsPlaceOnlyWhenClosed) {
    ScratchDir dir;
    const std::string shortName = dir.File("frame_bin.bytes");
    const std::string longName = dir.File(std::string(240, 'n') + "_checkimage.png");  // 255 bytes
    for (const std::string& path : {shortName, longName}) {
        SCOPED_TRACE(path.size());
        test::WriteFileBytes(path, "earlier");
        for (bool close : {false, true}) {
            std::string temporary;
            {
                OutputFile file(path);
                ASSERT_TRUE(file.ok()) << file.error();
                temporary = file.temporaryPath();
                // <name>.quorvel-XXXXXX.tmp, or .quorvel-XXXXXX.tmp where that name would be too long.
                const std::string stem = (path == shortName ? path : dir.File("")) + ".quorvel-";
                EXPECT_EQ(temporary.substr(0, stem.size()), stem);
                const std::string rest = temporary.substr(std::min(stem.size(), temporary.size()));
                const bool letters = rest.size() == 10 && std::all_of(rest.begin(), rest.begin() + 6, [](char c) {
                                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                                (c >= 'A' && c <= 'Z');
                                     });
                EXPECT_TRUE(letters && rest.compare(6, 4, ".tmp") == 0) << temporary;
                file.Write("new", 3);
                file.FlushBuffer();
                EXPECT_EQ(ReadFileBytes(temporary), "new");
                EXPECT_EQ(ReadFileBytes(path), "earlier");
                if (close) {
                    EXPECT_TRUE(file.Close());
                }
            }
            EXPECT_FALSE(fs::exists(temporary));
            EXPECT_EQ(ReadFileBytes(path), close ? "new" : "earlier");
        }
    }
}

// The dirty and the cached pages of the file at `path`, by cachestat(2); false where the system
// cannot tell.
bool CachedPages(const std::string& path, std::uint64_t& dirty, std::uint64_t& cached) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct {
        std::uint64_t offset = 0, length = 0;
    } range;
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } pages{};
    const bool told = syscall(451, fd, &range, &pages, 0) == 0;
    close(fd);
    dirty = pages.dirty;
    cached = pages.cached;
    return told;
}

// A file that replaces another is on its way to the disk when it takes its place, as a rename
// over a file would start it on ext4, so that a system stopping soon after keeps one of the two
// whole. The earlier file's data is never touched: a reader that has it open reads it to the
// end. A large earlier file is removed after the new one is in place, locked all the while, so
// that it is never counted as left behind; a folder put at the path meanwhile is never moved.
TEST(AtomicOutput, AnEarlierFileGivesWayWholeAndGoes) {
    enum class Earlier { SmallFile, LargeFileOnDisk, LargeFileInMemory, FolderPutLater };
    for (const Earlier earlier :
         {Earlier::SmallFile, Earlier::LargeFileOnDisk, Earlier::LargeFileInMemory, Earlier::FolderPutLater}) {
        SCOPED_TRACE(int(earlier));
        ScratchDir dir;
        const std::string path = dir.File("frame_txt.txt");
        const bool large = earlier == Earlier::LargeFileOnDisk || earlier == Earlier::LargeFileInMemory;
        std::string earlierBytes(large ? (9u << 20) + 5 : 7, 'e');
        for (std::size_t i = 0; i < earlierBytes.size(); i += 4093) earlierBytes[i] = char('a' + i % 26);
        test::WriteFileBytes(path, earlierBytes);
        if (earlier == Earlier::LargeFileOnDisk) sync();
        const int reader = open(path.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);

        // More than one step of the writeback, in pieces of every size the writes take.
        std::string newBytes((40u << 20) + 3, 'n');
        for (std::size_t i = 0; i < newBytes.size(); i += 4099) newBytes[i] = char('A' + i % 26);
        OutputFile file(path);
        ASSERT_TRUE(file.ok()) << file.error();
        for (std::size_t at = 0, piece = 1; at < newBytes.size(); at += piece, piece = piece * 7 % (3u << 20) + 1)
            file.Write(newBytes.data() + at, std::min(piece, newBytes.size() - at));
        if (earlier == Earlier::FolderPutLater) {
            fs::remove(path);
            fs::create_directory(path);
            test::WriteFileBytes(dir.File("frame_txt.txt/inside"), "kept");
        }
        const bool closed = file.Close();
        EXPECT_EQ(OutputFile::CountAbandonedTemporaries(dir.File("")), 0u);

        std::string readBack(earlierBytes.size() + 1, '\0');
        const ssize_t got = pread(reader, readBack.data(), readBack.size(), 0);
        close(reader);
        EXPECT_TRUE(got == ssize_t(earlierBytes.size()) && readBack.compare(0, got, earlierBytes) == 0);

        OutputFile::FinishRemovingEarlierFiles();
        if (earlier == Earlier::FolderPutLater) {
            EXPECT_FALSE(closed);
            EXPECT_EQ(file.error(), "Is a directory");
            EXPECT_EQ(ReadFileBytes(dir.File("frame_txt.txt/inside")), "kept");
            EXPECT_EQ(test::FilesIn(dir.path()).size(), 1u);
            continue;
        }
        ASSERT_TRUE(closed) << file.error();
        EXPECT_TRUE(ReadFileBytes(path) == newBytes);
        EXPECT_EQ(test::FilesIn(dir.path()), std::vector<std::string>{"frame_txt.txt"});
        std::uint64_t dirty = 0, cached = 0;
        if (CachedPages(path, dirty, cached)) {
            EXPECT_EQ(dirty, 0u) << "of " << cached << " cached pages";
        }
    }
}

// An output written just after another replaced a large earlier file finds the room of that
// file, as it would had the rename dropped it at once: a write that finds the disk full waits
// for the earlier files being removed and tries again. (Run as a test of its own, this process
// has replaced no output before, so the child's removals are left to the child's threads.)
TEST(OutputFault, AFullDiskWaitsForTheRoomOfAnEarlierFileBeingRemoved) {
    const std::optional<std::string> said = test::InSmallFileSystem(48u << 20, [](const std::string& folder) {
        const std::string earlier = folder + "/a_txt.txt";
        test::WriteFileBytes(earlier, std::string(24u << 20, 'e'));
        test::FillFileSystem(folder, "filler", 1u << 20);
        {
            OutputFile replacing(earlier);
            const std::string bytes(512u << 10, 'n');
            replacing.Write(bytes.data(), bytes.size());
            if (!replacing.Close()) return "replacing: " + replacing.error();
        }
        // The earlier file's room is all there is for this one.
        OutputFile next(folder + "/a_bin.bytes");
        const std::string bytes(4u << 20, 'b');
        next.Write(bytes.data(), bytes.size());
        if (!next.Close()) return "next: " + next.error();
        return "written " + std::to_string(ReadFileBytes(folder + "/a_bin.bytes").size()) + " and " +
               std::to_string(ReadFileBytes(earlier).size());
    });
    if (!said) GTEST_SKIP() << "no process may mount a file system here";
    EXPECT_EQ(*said, "written 4194304 and 524288");
}

// A process forked from one whose threads finish replacing outputs has none of them: a large
// earlier file it replaces is removed all the same, by the child itself.
TEST(AtomicOutput, AForkedProcessReplacesLargeFilesWithoutItsParentsThreads) {
    ScratchDir dir;
    const std::string big((9u << 20) + 1, 'b');
    auto replace = [&](const std::string& name) {
        test::WriteFileBytes(dir.File(name), big);
        OutputFile file(dir.File(name));
        file.Write("new", 3);
        return file.Close();
    };
    ASSERT_TRUE(replace("parent_txt.txt"));  // the parent's threads are started
    OutputFile::FinishRemovingEarlierFiles();
    const std::optional<std::string> seen = test::InChildProcess([&] {
        if (!replace("child_txt.txt")) return std::string("not replaced");
        std::string names;
        for (const std::string& name : test::FilesIn(dir.path())) names += name + " ";
        return names + ReadFileBytes(dir.File("child_txt.txt"));
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, "child_txt.txt parent_txt.txt new");
}

}  // namespace
}  // namespace quorvel
#endif  // _WIN32

// On every platform: the temporaries a later run names as left behind are those of our naming
// that no process is writing; one being written is not counted, and nothing is removed.
namespace quorvel {
namespace {

TEST(AtomicOutput, OnlyTemporariesNoOneWritesCountAsLeftBehind) {
    test::ScratchDir dir;
    const std::vector<std::string> abandoned = {"frame_txt.txt.quorvel-a1B2c3.tmp", ".quorvel-000000.tmp"};
    const std::vector<std::string> others = {"frame.quorvel-a1B2c.tmp", "frame.quorvel-a1B2c3.txt",
                                             "frame.quorvel-a1_2c3.tmp", "frame_txt.txt"};
    for (const std::string& name : abandoned) test::WriteFileBytes(dir.File(name), "left");
    for (const std::string& name : others) test::WriteFileBytes(dir.File(name), "other");
    const std::string folder = dir.File("");
    EXPECT_EQ(OutputFile::CountAbandonedTemporaries(folder), abandoned.size());
    {
        OutputFile being(dir.File("frame_bin.bytes"));
        ASSERT_TRUE(being.ok()) << being.error();
        being.Write("part", 4);
        being.FlushBuffer();
        ASSERT_EQ(test::FilesIn(dir.path()).size(), abandoned.size() + others.size() + 1);
        EXPECT_EQ(OutputFile::CountAbandonedTemporaries(folder), abandoned.size());
        EXPECT_TRUE(being.Close());
    }
    EXPECT_EQ(OutputFile::CountAbandonedTemporaries(folder), abandoned.size());
    EXPECT_EQ(test::FilesIn(dir.path()).size(), abandoned.size() + others.size() + 1);
}

}  // namespace
}  // namespace quorvel
