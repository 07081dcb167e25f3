// The batch's lines on standard error: error lines, notices, debug lines and the progress bar.
#pragma once

#include "conversion/ConversionRun.h"
#include "os/DebugOutput.h"

#include <cstddef>
#include <mutex>
#include <string>

namespace quorvel {

// Whether standard error is a terminal that can show the progress bar's escape sequences.
bool StandardErrorIsTerminal();

// The progress bar's line for a terminal of `columns` columns: "[###.....] 3/10, 1 failed", the
// bar as wide as leaves the line one column short of the width (a terminal may wrap on its last
// column), at most 40; without the bar, and cut short, where it would be narrower than 10.
std::string ProgressLine(std::size_t done, std::size_t total, std::size_t failed, std::size_t columns);

// Everything the batch writes to standard error goes through here, so that error lines and the
// progress bar never tear each other apart. Names and messages have their control bytes
// escaped (see EscapeControlBytes) on the way out.
class Console {
public:
    Console(std::size_t total, bool showProgress) : m_total(total), m_showProgress(showProgress) {}

    void Error(const std::string& input, const std::string& message);

    // A line about the batch rather than one of its files.
    void Notice(const std::string& message);

    void Debug(const char* message);

    // A debug line of one file's conversion, named by the file, since the lines of files
    // converted at the same time interleave.
    void FileDebug(const std::string& input, const char* message);

    void Timings(const std::string& input, const ConversionReport& report);

    // One more file done (converted, skipped, refused or failed): the progress bar shows it,
    // and the failures so far.
    void Done(bool failed = false);

    void Finish();

    // Whether a write to standard error has failed (a closed pipe, a full disk, a descriptor
    // closed at start): the batch goes on without its messages, and fails in the end.
    bool Broken() const;

private:
    void ClearProgress();
    void DrawProgress();

    std::mutex m_mutex;
    std::size_t m_total;
    std::size_t m_done = 0;
    std::size_t m_failed = 0;
    bool m_showProgress;
    // Standard error on every platform: on Windows the platform's channel is the debugger's.
    StandardErrorDebugOutput m_debug;
};

// One file's debug lines, each named by the file.
class FileDebugOutput final : public DebugOutput {
public:
    FileDebugOutput(Console& console, const std::string& input) : m_console(console), m_input(input) {}
    void Write(const char* message) override { m_console.FileDebug(m_input, message); }

private:
    Console& m_console;
    const std::string& m_input;
};

}  // namespace quorvel
