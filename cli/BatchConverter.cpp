#include "cli/BatchConverter.h"

#include "conversion/ConversionRun.h"
#include "os/DebugOutput.h"
#include "conversion/OutputPaths.h"
#include "os/Threads.h"
#include "os/SystemError.h"
#include "os/OutputFile.h"

#include <ImfThreading.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include "os/WindowsApi.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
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
        if (Broken()) return;
        ClearProgress();
        std::istringstream lines(message);
        for (std::string line; std::getline(lines, line);)
            std::fprintf(stderr, "quorvel-convert: %s: %s\n", input.c_str(), line.c_str());
        DrawProgress();
    }

    // A line about the batch rather than one of its files.
    void Notice(const std::string& message) {
        std::lock_guard lock(m_mutex);
        if (Broken()) return;
        ClearProgress();
        std::fprintf(stderr, "quorvel-convert: %s\n", message.c_str());
        DrawProgress();
    }

    void Debug(const char* message) {
        std::lock_guard lock(m_mutex);
        if (Broken()) return;
        ClearProgress();
        m_debug.Write(message);
        DrawProgress();
    }

    // A debug line of one file's conversion, named by the file, since the lines of files
    // converted at the same time interleave.
    void FileDebug(const std::string& input, const char* message) {
        Debug(("quorvel-convert: " + input + ": " + message).c_str());
    }

    void Timings(const std::string& input, const ConversionReport& report) {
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

    void Done() {
        std::lock_guard lock(m_mutex);
        ++m_done;
        if (!Broken()) DrawProgress();
    }

    void Finish() {
        std::lock_guard lock(m_mutex);
        if (Broken()) return;
        if (m_showProgress) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    // Whether a write to standard error has failed (a closed pipe, a full disk, a descriptor
    // closed at start): the batch goes on without its messages, and fails in the end.
    bool Broken() const { return std::ferror(stderr) != 0; }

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

// Identities for telling whether two paths name the same file, or would once it exists.
//
// An existing file or folder is known by what the system identifies it by: its device and inode,
// or on Windows its volume's serial number and its file index. A path the system cannot find is
// known by its folder's identity and its own name, and a folder the system cannot find either by
// its full path as spelled.

#ifdef _WIN32
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Names on Windows are compared without regard to case (here: of ASCII letters).
std::string FoldCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string ExistingFileKey(const std::string& path) {
    // Folders open only with backup semantics; no access beyond the attributes is asked for.
    const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) return {};
    char key[64];
    std::snprintf(key, sizeof key, "id:%lx:%lx:%lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return key;
}

std::string SpelledFolderKey(const std::string& folder) {
    std::vector<char> full(32768);
    const DWORD length = GetFullPathNameA(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return "path:" + FoldCase(folder);
    return "path:" + FoldCase(std::string(full.data(), length));
}
#else
bool IsSeparator(char c) { return c == '/'; }

std::string FoldCase(std::string text) { return text; }

std::string ExistingFileKey(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {};
    return "id:" + std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(status.st_ino));
}

std::string SpelledFolderKey(const std::string& folder) {
    std::string full = folder;
    if (full.empty() || full[0] != '/') {
        char here[4096];
        if (getcwd(here, sizeof here)) full = std::string(here) + "/" + full;
    }
    return "path:" + full;
}
#endif

// The folder part of `path`, its last separator kept ("dir/" for "dir/a.exr", "/" for "/a"),
// or "." when it has none; and the name after it.
std::pair<std::string, std::string> SplitFolder(const std::string& path) {
    std::size_t cut = path.size();
    while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
#ifdef _WIN32
    if (cut == 0 && path.size() >= 2 && path[1] == ':') cut = 2;  // "C:a.exr": in drive C's folder
#endif
    if (cut == 0) return {".", path};
    return {path.substr(0, cut), path.substr(cut)};
}

// The identity of the file at `path`, or, when there is none, of the place it names: its folder
// and its name.
std::string PlaceKey(const std::string& path) {
    const auto [folder, name] = SplitFolder(path);
    std::string folderKey = ExistingFileKey(folder);
    if (folderKey.empty()) folderKey = SpelledFolderKey(folder);
    return folderKey + "|" + FoldCase(name);
}

// Whether `folder` holds devices or processes rather than files, so that nothing may be
// written there: /dev itself (where /dev/stdin would put its outputs), or a folder of the proc,
// sysfs or devpts file systems (/dev/fd/3 is /proc/self/fd/3). /dev/shm and the like, ordinary
// memory file systems, are not.
bool IsSystemFolder(const std::string& folder) {
#ifdef _WIN32
    (void)folder;
    return false;
#else
    struct stat status {};
    struct stat devices {};
    if (stat(folder.c_str(), &status) != 0) return false;
    if (stat("/dev", &devices) == 0 && status.st_dev == devices.st_dev && status.st_ino == devices.st_ino) return true;
#ifdef __linux__
    struct statfs fileSystem {};
    if (statfs(folder.c_str(), &fileSystem) != 0) return false;
    const auto type = static_cast<unsigned long>(fileSystem.f_type);
    return type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC || type == DEVPTS_SUPER_MAGIC;
#else
    return false;
#endif
#endif
}

// What becomes of each input of a batch before any is converted.
struct InputPlan {
    std::vector<std::size_t> toConvert;  // indices into the inputs, in order
    std::size_t repeats = 0;             // the same file named again: converted once
    // Inputs not converted (an earlier, different one writes the same outputs; an output would
    // replace an input; the outputs would go where no file belongs), with the reason of each.
    std::vector<std::pair<std::size_t, std::string>> refused;
};

// The three outputs share their base, and each output kind has its own ending, so two inputs
// write the same outputs exactly when their text outputs are the same place. An input that does
// not exist writes nothing, so it takes no outputs from a later one; named twice, it is still
// tried (and reported) once.
//
// No output may replace an input of the batch, its own or another's: each output is compared
// with every input by place (the folder's identity and the name, so "here/a_txt.txt" is
// "a_txt.txt" when here is a link to "."), and by identity when it exists (a link or a second
// name of an input). An input that does not exist yet counts too, as the output would then be
// read in its place. The input that would write such an output is not converted; the other is.
InputPlan PlanInputs(const std::vector<std::string>& inputs, const std::string& outputFolder) {
    InputPlan plan;
    std::map<std::string, std::size_t> inputAt;      // an input's place: its first index
    std::map<std::string, std::size_t> inputWithId;  // an existing input's identity: its first index
    std::vector<std::string> fileKeys(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        fileKeys[i] = ExistingFileKey(inputs[i]);
        inputAt.emplace(PlaceKey(inputs[i]), i);
        if (!fileKeys[i].empty()) inputWithId.emplace(fileKeys[i], i);
    }
    // The input an output path would replace, if any.
    auto inputReplacedBy = [&](const std::string& output) -> const std::size_t* {
        if (const auto at = inputAt.find(PlaceKey(output)); at != inputAt.end()) return &at->second;
        const std::string id = ExistingFileKey(output);
        if (const auto same = inputWithId.find(id); !id.empty() && same != inputWithId.end()) return &same->second;
        return nullptr;
    };

    std::map<std::string, std::size_t> writerOf;  // the text output's place: the input writing it
    std::set<std::string> missing;                // the places of inputs that do not exist
    std::set<std::string> refusedFiles;           // the identities of the inputs refused
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (fileKeys[i].empty()) {
            if (missing.insert(PlaceKey(inputs[i])).second)
                plan.toConvert.push_back(i);
            else
                ++plan.repeats;
            continue;
        }
        if (refusedFiles.count(fileKeys[i]) != 0) {
            ++plan.repeats;
            continue;
        }
        const OutputPaths outputs = DeriveOutputPaths(inputs[i], outputFolder);
        std::string refusal;
        if (const std::string folder = SplitFolder(outputs.textPath).first; IsSystemFolder(folder)) {
            refusal = "not converted: its outputs would go into " + (folder == "." ? std::string("./") : folder) +
                      ", a folder of devices, not files: give an output folder with -o";
        } else {
            for (const std::string* output : {&outputs.textPath, &outputs.binaryPath, &outputs.imagePath}) {
                const std::size_t* replaced = inputReplacedBy(*output);
                if (!replaced) continue;
                const std::size_t j = *replaced;
                refusal = "not converted: its output " + *output +
                          (fileKeys[j] == fileKeys[i] ? " is the input itself"
                           : inputs[j] == *output     ? " is an input"
                                                      : " is the input " + inputs[j]);
                break;
            }
        }
        if (!refusal.empty()) {
            refusedFiles.insert(fileKeys[i]);
            plan.refused.emplace_back(i, std::move(refusal));
            continue;
        }
        const auto [writer, isNew] = writerOf.emplace(PlaceKey(outputs.textPath), i);
        if (isNew)
            plan.toConvert.push_back(i);
        else if (fileKeys[writer->second] == fileKeys[i])
            ++plan.repeats;
        else
            plan.refused.emplace_back(i, "not converted: its outputs are those of " + inputs[writer->second]);
    }
    return plan;
}

// The folders the outputs of `inputs` go to, each once, as the first of them spells it.
std::vector<std::string> OutputFolders(const std::vector<std::string>& inputs, const std::vector<std::size_t>& indices,
                                       const std::string& outputFolder) {
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const std::size_t index : indices) {
        std::string folder = SplitFolder(DeriveOutputPaths(inputs[index], outputFolder).textPath).first;
        std::string key = ExistingFileKey(folder);
        if (key.empty()) key = SpelledFolderKey(folder);
        if (seen.insert(key).second) folders.push_back(std::move(folder));
    }
    return folders;
}

// Whether the three outputs of `input` are regular files, each modified after the input was (to
// the finest step the file system keeps; an equal time is not newer).
bool OutputsAreNewer(const std::string& input, const OutputPaths& paths) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_time_type inputTime = fs::last_write_time(input, error);
    if (error) return false;
    for (const std::string* output : {&paths.textPath, &paths.binaryPath, &paths.imagePath}) {
        if (!fs::is_regular_file(*output, error)) return false;
        const fs::file_time_type outputTime = fs::last_write_time(*output, error);
        if (error || outputTime <= inputTime) return false;
    }
    return true;
}

// One file's debug lines, each named by the file.
class FileDebugOutput final : public DebugOutput {
public:
    FileDebugOutput(Console& console, const std::string& input) : m_console(console), m_input(input) {}
    void Write(const char* message) override { m_console.FileDebug(m_input, message); }

private:
    Console& m_console;
    const std::string& m_input;
};

// OpenEXR's pool, shared by every file of the batch. Where its threads cannot be started, the
// files decode on their own threads instead.
void SetDecodeThreads(unsigned threads) {
    try {
        Imf::setGlobalThreadCount(static_cast<int>(threads));
    } catch (const std::exception&) {
        try {
            Imf::setGlobalThreadCount(0);
        } catch (const std::exception&) {
        }
    }
}

std::string DescribePlan(const ThreadPlan& plan, unsigned cores) {
    char line[200];
    std::snprintf(line, sizeof line, "Threads: %u of %u cores: %u file%s at once, each on %u thread%s, %u in OpenEXR's pool",
                  plan.threads, cores, plan.filesAtOnce, plan.filesAtOnce == 1 ? "" : "s", plan.exportThreads,
                  plan.exportThreads == 1 ? "" : "s", plan.decodeThreads);
    return line;
}

// A conversion that ended in an exception, reported as that file's failure. Should even that
// fail for want of memory, the line is printed as it is.
void ReportFailure(Console& console, const std::string& input, const std::exception& error) noexcept {
    try {
        console.Error(input, "not converted: " + FailureReason(error));
    } catch (...) {
        std::fprintf(stderr, "quorvel-convert: %s: not converted\n", input.c_str());
    }
}

}  // namespace

ThreadPlan PlanThreads(unsigned jobs, std::size_t files, unsigned cores) {
    ThreadPlan plan;
    cores = std::max(1u, cores);
    plan.threads = jobs == 0 ? cores : std::min(jobs, cores);
    plan.filesAtOnce = static_cast<unsigned>(std::clamp<std::size_t>(files, 1, plan.threads));
    // Cores that no file of the batch keeps busy decode and write the ones being converted.
    plan.exportThreads = plan.threads / plan.filesAtOnce;
    plan.decodeThreads = plan.threads > 1 ? plan.threads : 0;
    return plan;
}

bool ConvertBatch(const BatchOptions& options) {
    const std::size_t total = options.inputs.size();
    const bool showProgress = !options.quiet && total > 1 && StandardErrorIsTerminal();
    Console console(total, showProgress);
    NullDebugOutput silent;

    // Two conversions writing the same outputs at once would mix their bytes, and an output
    // written over an input would destroy it.
    InputPlan inputs = PlanInputs(options.inputs, options.outputFolder);
    std::atomic<bool> allConverted{inputs.refused.empty()};
    for (const auto& [input, reason] : inputs.refused) {
        console.Error(options.inputs[input], reason);
        console.Done();
    }
    for (std::size_t repeat = 0; repeat < inputs.repeats; ++repeat) console.Done();

    // Temporaries that no run is writing, beside the outputs, are what a run stopped by SIGKILL
    // or a crash left behind. They are not removed: only the user knows whether another program
    // of the same naming uses that folder too.
    if (!options.quiet) {
        for (const std::string& folder : OutputFolders(options.inputs, inputs.toConvert, options.outputFolder)) {
            const std::size_t count = OutputFile::CountAbandonedTemporaries(folder);
            if (count == 0) continue;
            console.Notice(std::to_string(count) + (count == 1 ? " temporary" : " temporaries") +
                           " of an interrupted run in " + (folder == "." ? std::string("./") : folder) +
                           ": see the README to clear them");
        }
    }

    // What a stopped batch already finished is not done again.
    std::size_t skipped = 0;
    if (options.skipExisting) {
        std::erase_if(inputs.toConvert, [&](std::size_t index) {
            const std::string& input = options.inputs[index];
            if (!OutputsAreNewer(input, DeriveOutputPaths(input, options.outputFolder))) return false;
            if (options.verbose) console.FileDebug(input, "skipped: its outputs are newer than it");
            console.Done();
            ++skipped;
            return true;
        });
    }

    const unsigned cores = HardwareCores();
    const ThreadPlan plan = PlanThreads(options.jobs, inputs.toConvert.size(), cores);
    if (options.verbose) console.Debug(DescribePlan(plan, cores).c_str());
    SetDecodeThreads(plan.decodeThreads);
    RunOptions runOptions;
    runOptions.exportThreads = plan.exportThreads;
    runOptions.streamed = true;
    runOptions.outputFolder = options.outputFolder;
    runOptions.channels = options.channels;

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> converted{0};
    std::atomic<std::size_t> failed{inputs.refused.size()};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < inputs.toConvert.size();) {
            const std::string& input = options.inputs[inputs.toConvert[i]];
            bool succeeded = false;
            try {
                FileDebugOutput fileDebug(console, input);
                DebugOutput& debug = options.verbose ? static_cast<DebugOutput&>(fileDebug) : silent;
                const ConversionReport report = RunConversion(input, debug, runOptions);
                if (options.verbose) console.Timings(input, report);
                for (const std::string& warning : report.warnings) console.Error(input, "warning: " + warning);
                succeeded = report.Succeeded();
                if (!succeeded) console.Error(input, DescribeFailures(report));
            } catch (const std::exception& error) {
                ReportFailure(console, input, error);
            } catch (...) {
                ReportFailure(console, input, std::runtime_error("an unknown error"));
            }
            if (succeeded) {
                ++converted;
            } else {
                allConverted = false;
                ++failed;
            }
            console.Done();
        }
    };

    // A thread that cannot be started leaves its files to the others, and in the end to this one.
    std::vector<std::thread> pool;
    try {
        pool.reserve(plan.filesAtOnce - 1);
        while (pool.size() + 1 < plan.filesAtOnce) pool.emplace_back(worker);
    } catch (const std::exception&) {
    }
    worker();
    for (std::thread& thread : pool) thread.join();
    console.Finish();
    // The tally, for a batch that may have been resumed, and with the debug lines.
    if ((options.verbose || (options.skipExisting && !options.quiet)) && !console.Broken()) {
        const std::size_t files = inputs.toConvert.size() + skipped + inputs.refused.size();
        std::fprintf(stderr, "quorvel-convert: %zu file%s: %zu converted, %zu skipped as up to date, %zu failed\n",
                     files, files == 1 ? "" : "s", converted.load(), skipped, failed.load());
    }
    return allConverted;
}

}  // namespace quorvel
