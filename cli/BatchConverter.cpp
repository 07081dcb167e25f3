#include "BatchConverter.h"

#include "ConversionRun.h"
#include "DebugOutput.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvel {

namespace {

// Whether standard error is a terminal that can show the progress bar's escape sequences.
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

// Everything the batch writes to standard error goes through here, so that error lines and the
// progress bar never tear each other apart.
class Console {
public:
    Console(std::size_t total, bool showProgress) : m_total(total), m_showProgress(showProgress) {}

    void Error(const std::string& input, const std::string& message) {
        std::lock_guard lock(m_mutex);
        ClearProgress();
        std::istringstream lines(message);
        for (std::string line; std::getline(lines, line);)
            std::fprintf(stderr, "quorvel-convert: %s: %s\n", input.c_str(), line.c_str());
        DrawProgress();
    }

    void Debug(const char* message) {
        std::lock_guard lock(m_mutex);
        ClearProgress();
        m_debug.Write(message);
        DrawProgress();
    }

    void Timings(const std::string& input, const ConversionReport& report) {
        std::string line = input + ":";
        char part[96];
        for (const auto& [name, seconds] : report.stageSeconds) {
            std::snprintf(part, sizeof part, " %s %.3f s,", name, seconds);
            line += part;
        }
        std::snprintf(part, sizeof part, " total %.3f s", report.totalSeconds);
        line += part;
        Debug(line.c_str());
    }

    void Done() {
        std::lock_guard lock(m_mutex);
        ++m_done;
        DrawProgress();
    }

    void Finish() {
        std::lock_guard lock(m_mutex);
        if (m_showProgress) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    void ClearProgress() {
        if (m_showProgress) std::fputs("\r\033[K", stderr);
    }

    void DrawProgress() {
        if (!m_showProgress) return;
        constexpr std::size_t kBarWidth = 40;
        const std::size_t filled = m_done * kBarWidth / m_total;
        std::string bar(filled, '#');
        bar.resize(kBarWidth, '.');
        std::fprintf(stderr, "\r[%s] %zu/%zu", bar.c_str(), m_done, m_total);
        std::fflush(stderr);
    }

    std::mutex m_mutex;
    std::size_t m_total;
    std::size_t m_done = 0;
    bool m_showProgress;
    // Standard error on every platform: on Windows the platform's channel is the debugger's.
    StandardErrorDebugOutput m_debug;
};

class ConsoleDebugOutput final : public DebugOutput {
public:
    explicit ConsoleDebugOutput(Console& console) : m_console(console) {}
    void Write(const char* message) override { m_console.Debug(message); }

private:
    Console& m_console;
};

}  // namespace

bool ConvertBatch(const BatchOptions& options) {
    const std::size_t total = options.inputs.size();
    const bool showProgress = !options.quiet && total > 1 && StandardErrorIsTerminal();
    Console console(total, showProgress);
    ConsoleDebugOutput consoleDebug(console);
    NullDebugOutput silent;
    DebugOutput& debug = options.verbose ? static_cast<DebugOutput&>(consoleDebug) : silent;

    const std::size_t threads = std::min<std::size_t>(options.jobs, total);
    // Cores that no file of the batch keeps busy make the check image while the other outputs
    // are written.
    RunOptions runOptions;
    runOptions.overlapCheckImage = options.jobs > threads;
    runOptions.exportThreads = static_cast<unsigned>(std::max<std::size_t>(1, options.jobs / threads));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> allConverted{true};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < total;) {
            const std::string& input = options.inputs[i];
            const ConversionReport report = RunConversion(input, debug, runOptions);
            if (options.verbose) console.Timings(input, report);
            if (!report.Succeeded()) {
                allConverted = false;
                console.Error(input, DescribeFailures(report));
            }
            console.Done();
        }
    };

    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& thread : pool) thread.join();
    console.Finish();
    return allConverted;
}

}  // namespace quorvel
