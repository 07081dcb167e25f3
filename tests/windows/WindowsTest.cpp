// What only the Windows build can get wrong: narrow paths in the system's 8-bit code page, and
// the ways Windows refuses to let a file be written.
#include "conversion/ConversionRun.h"
#include "os/WindowsApi.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel {
namespace {

using test::ExrFixture;
using test::ReadFileBytes;
using test::RecordingDebugOutput;
using test::ScratchDir;
namespace fs = std::filesystem;

// `wide` in the system's 8-bit code page; empty when the code page cannot spell it.
std::string InCodePage(const std::wstring& wide) {
    BOOL lossy = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (size <= 0 || lossy) return {};
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, narrow.data(), size, nullptr, nullptr);
    narrow.pop_back();  // the terminator
    return narrow;
}

TEST(CodePagePaths, ConvertAndNameTheOutputsInTheSystemCodePage) {
    ScratchDir dir;
    // "Ränder": one character outside ASCII, whose bytes differ between the code page and UTF-8,
    // so that a path read in the wrong encoding names another, missing file.
    const fs::path folder = dir.path() / L"R\u00e4nder";
    const std::string narrowFolder = InCodePage(folder.wstring());
    if (narrowFolder.empty()) GTEST_SKIP() << "code page " << GetACP() << " has no \u00e4";
    const std::u8string utf8 = folder.u8string();
    ASSERT_NE(narrowFolder, std::string(utf8.begin(), utf8.end()));
    fs::create_directory(folder);
    test::WriteExr(dir.File("frame.exr"), test::WorkedExample());  // the library's own writer takes UTF-8
    fs::rename(dir.path() / "frame.exr", folder / L"frame.exr");

    const std::string input = narrowFolder + "\\frame.exr";
    RecordingDebugOutput debug;
    const ConversionReport report = RunConversion(input, debug);
    ASSERT_TRUE(report.Succeeded()) << DescribeFailures(report);
    EXPECT_EQ(debug.messages,
              (std::vector<std::string>{"Importing: 2;1\r\n", narrowFolder + "\\frame_txt.txt",
                                        narrowFolder + "\\frame_bin.bytes", narrowFolder + "\\frame_checkimage.png"}));
    EXPECT_EQ(ReadFileBytes(InCodePage((folder / L"frame_txt.txt").wstring())), test::kWorkedExampleText);
    EXPECT_EQ(fs::file_size(folder / L"frame_bin.bytes"), 32u);
    EXPECT_EQ(test::DecodePng(InCodePage((folder / L"frame_checkimage.png").wstring())).width, 2u);

    // A missing file in that folder is reported with its narrow name, in the words the Linux
    // build uses.
    const std::string missing = narrowFolder + "\\missing.exr";
    const ConversionReport failed = RunConversion(missing, debug);
    EXPECT_EQ(failed.outcome, ConversionReport::Outcome::InputUnreadable);
    EXPECT_EQ(failed.inputError, "Cannot read image file \"" + missing + "\". No such file or directory.");
}

// Another program's file, holding kContents, which it keeps open without sharing it for as long
// as the object lives.
class HeldOpen {
public:
    static constexpr char kContents[] = "not ours";

    explicit HeldOpen(const fs::path& path)
        : m_handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr)) {
        DWORD written = 0;
        m_ok = m_handle != INVALID_HANDLE_VALUE &&
               WriteFile(m_handle, kContents, sizeof kContents - 1, &written, nullptr) &&
               written == sizeof kContents - 1;
    }
    ~HeldOpen() {
        if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    bool ok() const { return m_ok; }

private:
    HANDLE m_handle;
    bool m_ok = false;
};

TEST(Refusals, AreReportedWithTheRuntimesWordsAndTheOtherOutputsStillWritten) {
    // A read-only file would be a third kind, but Wine lets root write it all the same.
    enum class Block { Folder, HeldOpen };
    struct Case {
        Block block;
        const char* blocked;  // the output that cannot be written
        const char* reason;
    };
    const Case cases[] = {
        {Block::Folder, "f_txt.txt", "Is a directory"},
        {Block::HeldOpen, "f_bin.bytes", "Permission denied"},
        {Block::HeldOpen, "f_checkimage.png", "Permission denied"},
        {Block::Folder, "f_checkimage.png", "Is a directory"},
    };
    const char* outputs[] = {"f_txt.txt", "f_bin.bytes", "f_checkimage.png"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        ScratchDir dir;
        const std::string input = dir.File("f.exr");
        test::WriteExr(input, test::WorkedExample());
        const fs::path blocked = dir.path() / c.blocked;
        std::unique_ptr<HeldOpen> holder;
        switch (c.block) {
        case Block::Folder: fs::create_directory(blocked); break;
        case Block::HeldOpen:
            holder = std::make_unique<HeldOpen>(blocked);
            ASSERT_TRUE(holder->ok());
            break;
        }

        RecordingDebugOutput debug;
        const ConversionReport report = RunConversion(input, debug);
        ASSERT_EQ(report.failures.size(), 1u) << DescribeFailures(report);
        EXPECT_EQ(report.failures[0].path, blocked.string());
        EXPECT_EQ(report.failures[0].reason, c.reason);
        EXPECT_EQ(DescribeFailures(report), "cannot write \"" + blocked.string() + "\": " + c.reason);
        for (const char* output : outputs) {
            if (output != std::string(c.blocked)) {
                EXPECT_GT(fs::file_size(dir.path() / output), 0u) << output;
            }
        }
        // What stood in the way is left as it was: the other program's file keeps its contents,
        // and no temporary is left beside it.
        holder.reset();
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4) << c.blocked;
        if (c.block == Block::HeldOpen) {
            EXPECT_EQ(ReadFileBytes(blocked.string()), HeldOpen::kContents);
        }
    }
}

// The cross-built OpenEXR writes a file over a longer one as it writes a new one: nothing of the
// old file is left behind its last chunk. The tests write their fixtures over earlier ones, and
// a stale tail would hide a file cut short.
TEST(ExrWriter, ReplacesALongerFileWhole) {
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiled" : "scan lines");
        ExrFixture fixture = test::WorkedExample();
        fixture.tiled = tiled;
        ScratchDir dir;
        const std::string fresh = dir.File("fresh.exr"), over = dir.File("over.exr");
        test::WriteExr(fresh, fixture);
        const std::string written = ReadFileBytes(fresh);
        test::WriteFileBytes(over, std::string(written.size() + 4096, 'x'));
        test::WriteExr(over, fixture);
        ASSERT_EQ(fs::file_size(over), written.size());
        EXPECT_TRUE(ReadFileBytes(over) == written) << "the same length, other bytes";
    }
}

}  // namespace
}  // namespace quorvel
