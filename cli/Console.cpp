#include "cli/Console.h"

#include <cstdio>
#include <sstream>

#ifdef _WIN32
#include "os/WindowsApi.h"
#else
#include <unistd.h>
#endif

namespace quorvel {

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    // A Windows console interprets them only when asked to.
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(console, &mode) &&
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return isatty(STDERR_FILENO);
#endif
}

void Console::Error(const std::string& input, const std::string& message) {
    std::lock_guard lock(m_mutex);
    if (Broken()) return;
    ClearProgress();
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);)
        std::fprintf(stderr, "quorvel-convert: %s: %s\n", input.c_str(), line.c_str());
    DrawProgress();
}

void Console::Notice(const std::string& message) {
    std::lock_guard lock(m_mutex);
    if (Broken()) return;
    ClearProgress();
    std::fprintf(stderr, "quorvel-convert: %s\n", message.c_str());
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

void Console::Done() {
    std::lock_guard lock(m_mutex);
    ++m_done;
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
    if (m_showProgress) std::fputs("\r\033[K", stderr);
}

void Console::DrawProgress() {
    if (!m_showProgress) return;
    constexpr std::size_t kBarWidth = 40;
    const std::size_t filled = m_done * kBarWidth / m_total;
    std::string bar(filled, '#');
    bar.resize(kBarWidth, '.');
    std::fprintf(stderr, "\r[%s] %zu/%zu", bar.c_str(), m_done, m_total);
    std::fflush(stderr);
}

}  // namespace quorvel
