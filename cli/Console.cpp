/*
 * Writes a batch's messages to standard error around a progress bar that stays on the terminal's
 * current line. Error, Notice and Debug each take the mutex, erase the bar, print, and draw the
 * bar again, so ClearProgress and DrawProgress expect the lock to be held already. FileDebug and
 * Timings take no lock of their own: they build a line and hand it on to Debug. Once a write to
 * standard error has failed, messages stop but Done goes on counting.
 */
#include "cli/Console.h"

#include "os/PrintableText.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#ifdef _WIN32
#include "os/WindowsApi.h"
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace quorvel {

namespace {

// The width of the terminal on standard error now (a window may be resized at any time), or 0
// when it cannot be told.
std::size_t TerminalColumns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    // Both edges lie inside the window, hence the 1 added: Left 0 and Right 119 are 120 columns.
    return static_cast<std::size_t>(std::max(0, info.srWindow.Right - info.srWindow.Left + 1));
#else
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
#endif
}

}  // namespace

std::string ProgressLine(std::size_t done, std::size_t total, std::size_t failed, std::size_t columns) {
    std::string counts = std::to_string(done) + "/" + std::to_string(total);
    if (failed > 0) counts += ", " + std::to_string(failed) + " failed";
    // The last column is left free: a terminal that wraps on filling it would start a new line.
    const std::size_t room = columns > 0 ? columns - 1 : 0;
    constexpr std::size_t kBarWidth = 40, kNarrowestBar = 10;
    const std::size_t besideCounts = counts.size() + 3;  // "[", "] "
    if (room < besideCounts + kNarrowestBar) {
        counts.resize(std::min(counts.size(), room));
        return counts;
    }
    const std::size_t width = std::min(kBarWidth, room - besideCounts);
    // Integer division rounds down, so the bar is full only once done reaches total; the max keeps
    // an empty batch from dividing by zero. For 3 of 10 with 1 failed on 80 columns, counts takes
    // 14 characters, room is 79 and width 40, which gives 12 '#' and 28 dots.
    std::string bar(done * width / std::max<std::size_t>(total, 1), '#');
    bar.resize(width, '.');
    return "[" + bar + "] " + counts;
}

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    // A Windows console interprets them only when asked to.
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // Reading the mode fails when standard error is a file or pipe, which gives false; otherwise
    // the flag is added to the modes already set.
    return GetConsoleMode(console, &mode) && SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return isatty(STDERR_FILENO);
#endif
}

void Console::Error(const std::string& input, const std::string& message) {
    std::lock_guard lock(m_mutex);
    if (Broken()) return;
    ClearProgress();
    const std::string name = EscapeControlBytes(input);
    // Split before escaping, so that each line of the message gets the file's name in front. An
    // empty message prints nothing.
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);)
        std::fprintf(stderr, "quorvel-convert: %s: %s\n", name.c_str(), EscapeControlBytes(line).c_str());
    DrawProgress();
}

void Console::Notice(const std::string& message) {
    std::lock_guard lock(m_mutex);
    if (Broken()) return;
    ClearProgress();
    std::fprintf(stderr, "quorvel-convert: %s\n", EscapeControlBytes(message).c_str());
    DrawProgress();
}

void Console::Debug(const char* message) {
    std::lock_guard lock(m_mutex);
    if (Broken()) return;
    ClearProgress();
    m_debug.Write(message);
    DrawProgress();
}

void Console::FileDebug(const std::string& input, const char* message) {
    Debug(("quorvel-convert: " + input + ": " + message).c_str());
}

void Console::Timings(const std::string& input, const ConversionReport& report) {
    std::string line;
    char part[96];
    for (const auto& [name, seconds] : report.stageSeconds) {
        std::snprintf(part, sizeof part, "%s %.3f s, ", name, seconds);
        line += part;
    }
    std::snprintf(part, sizeof part, "total %.3f s", report.totalSeconds);
    line += part;
    FileDebug(input, line.c_str());
}

void Console::Done(bool failed) {
    std::lock_guard lock(m_mutex);
    ++m_done;
    if (failed) ++m_failed;
    if (!Broken()) DrawProgress();
}

void Console::Finish() {
    std::lock_guard lock(m_mutex);
    if (Broken()) return;
    if (m_showProgress) std::fputc('\n', stderr);
    std::fflush(stderr);
}

bool Console::Broken() const { return std::ferror(stderr) != 0; }

void Console::ClearProgress() {
    // The carriage return alone would leave the bar's tail showing behind a shorter message, so
    // the rest of the line is erased too.
    if (m_showProgress) std::fputs("\r\033[K", stderr);
}

void Console::DrawProgress() {
    if (!m_showProgress) return;
    // Where the width cannot be told, the bar of a terminal of 80 columns.
    const std::size_t columns = TerminalColumns();
    const std::string line = ProgressLine(m_done, m_total, m_failed, columns > 0 ? columns : 80);
    // No line feed here, so that the next carriage return starts over this same line; Finish ends
    // it.
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
}

}  // namespace quorvel
