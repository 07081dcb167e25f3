#include "cli/BatchConverter.h"

#include "cli/Console.h"
#include "cli/InputPlan.h"
#include "cli/Report.h"
#include "cli/SkipExisting.h"
#include "conversion/ConversionRun.h"
#include "conversion/read/ExrLoader.h"
#include "os/DebugOutput.h"
#include "conversion/OutputPaths.h"
#include "os/Threads.h"
#include "os/SystemError.h"
#include "os/OutputFile.h"
#include "os/PrintableText.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel {

namespace {

std::string DescribePlan(const ThreadPlan& plan, unsigned cores) {
    char line[200];
    // A frame of few strips gets fewer threads than the plan's, but never fewer than two.
    std::snprintf(
        line, sizeof line, "Threads: %u of %u cores: %u file%s at once, each on %s%u thread%s, %u in OpenEXR's pool",
        plan.threads, cores, plan.filesAtOnce, plan.filesAtOnce == 1 ? "" : "s", plan.exportThreads > 2 ? "up to " : "",
        plan.exportThreads, plan.exportThreads == 1 ? "" : "s", plan.decodeThreads);
    return line;
}

// A conversion that ended in an exception, reported as that file's failure. Should even that
// fail for want of memory, the line is printed as it is.
void ReportFailure(Console& console, const std::string& input, const std::exception& error) noexcept {
    try {
        console.Error(input, "not converted: " + FailureReason(error));
    } catch (...) {
        std::fprintf(stderr, "quorvel-convert: %s: not converted\n", EscapeControlBytes(input).c_str());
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

namespace {

// One batch, from its plan to its report.
class Batch {
public:
    explicit Batch(const BatchOptions& options);
    bool Run();

private:
    bool OpenReport();
    void ReportThePlan();
    void NoteAbandonedTemporaries();
    void SkipCurrentOutputs();
    void ConvertAll();
    bool Convert(std::size_t index, const RunOptions& runOptions);
    void PrintTally() const;
    bool WriteReport();

    const BatchOptions& m_options;
    Console m_console;
    NullDebugOutput m_silent;
    // Where each input's outputs go, derived once: the plan, --skip-existing, the run and the
    // report all use these.
    std::vector<OutputPaths> m_outputs;
    // Two conversions writing the same outputs at once would mix their bytes, and an output
    // written over an input would destroy it.
    InputPlan m_plan;
    // --report: what became of each input, written once the batch is done.
    std::vector<InputOutcome> m_outcomes;
    std::unique_ptr<OutputFile> m_reportFile;
    std::size_t m_skipped = 0;
    std::atomic<std::size_t> m_converted{0};
    std::atomic<std::size_t> m_failed{0};
};

Batch::Batch(const BatchOptions& options)
    : m_options(options),
      m_console(options.inputs.size(), !options.quiet && options.inputs.size() > 1 && StandardErrorIsTerminal()),
      m_outcomes(options.inputs.size()) {
    m_outputs.reserve(options.inputs.size());
    for (const std::string& input : options.inputs) m_outputs.push_back(DeriveOutputPaths(input, options.outputFolder));
    m_plan = PlanInputs(options.inputs, m_outputs);
    m_failed = m_plan.refused.size();
}

bool Batch::Run() {
    if (!OpenReport()) return false;
    ReportThePlan();
    if (!m_options.quiet) NoteAbandonedTemporaries();
    // What a stopped batch already finished is not done again.
    if (m_options.skipExisting) SkipCurrentOutputs();
    ConvertAll();
    m_console.Finish();
    // The tally, for a batch that may have been resumed, and with the debug lines.
    if ((m_options.verbose || (m_options.skipExisting && !m_options.quiet)) && !m_console.Broken()) PrintTally();
    const bool reported = WriteReport();
    return reported && m_failed == 0;
}

// False when --report cannot be written: nothing is converted then.
bool Batch::OpenReport() {
    if (m_options.reportPath.empty()) return true;
    m_reportFile = std::make_unique<OutputFile>(m_options.reportPath);
    if (!m_reportFile->ok()) {
        std::fprintf(stderr, "quorvel-convert: --report: cannot write \"%s\": %s\n", m_options.reportPath.c_str(),
                     m_reportFile->error().c_str());
        return false;
    }
    std::vector<bool> planned(m_options.inputs.size(), false);
    for (const std::size_t index : m_plan.toConvert) planned[index] = true;
    for (const auto& [input, reason] : m_plan.refused) {
        planned[input] = true;
        m_outcomes[input].error = reason;
    }
    for (std::size_t index = 0; index < planned.size(); ++index)
        if (!planned[index]) m_outcomes[index].warnings.push_back("the same file as an earlier input, converted once");
    return true;
}

void Batch::ReportThePlan() {
    for (const auto& [input, reason] : m_plan.refused) {
        m_console.Error(m_options.inputs[input], reason);
        m_console.Done(true);
    }
    for (std::size_t repeat = 0; repeat < m_plan.repeats; ++repeat) m_console.Done();
}

// Temporaries that no run is writing, beside the outputs, are what a run stopped by SIGKILL or a
// crash left behind. They are not removed: only the user knows whether another program of the
// same naming uses that folder too.
void Batch::NoteAbandonedTemporaries() {
    for (const std::string& folder : OutputFolders(m_outputs, m_plan.toConvert)) {
        const std::size_t count = OutputFile::CountAbandonedTemporaries(folder);
        if (count == 0) continue;
        m_console.Notice(std::to_string(count) + (count == 1 ? " temporary" : " temporaries") +
                         " of an interrupted run in " + (folder == "." ? std::string("./") : folder) +
                         ": see the README to clear them");
    }
}

void Batch::SkipCurrentOutputs() {
    std::erase_if(m_plan.toConvert, [&](std::size_t index) {
        const std::string& input = m_options.inputs[index];
        const OutputPaths& paths = m_outputs[index];
        if (!OutputsAreCurrent(input, m_options.channels, paths)) return false;
        if (m_options.verbose)
            m_console.FileDebug(input, "skipped: its outputs were made from it as it is, with this selection");
        m_outcomes[index].status = "skipped";
        for (const std::string* path : paths.All()) m_outcomes[index].outputs.push_back(*path);
        m_console.Done();
        ++m_skipped;
        return true;
    });
}

void Batch::ConvertAll() {
    const unsigned cores = HardwareCores();  // those this process may use
    const ThreadPlan plan = PlanThreads(m_options.jobs, m_plan.toConvert.size(), cores);
    if (m_options.verbose) m_console.Debug(DescribePlan(plan, cores).c_str());
    // Where the plan has more than one thread, what the first frame's text and binary outputs
    // need is made on a thread of its own while the first header is read, rather than in front
    // of that text; `-j 1` keeps to one thread.
    std::vector<std::jthread> preparing;
    if (plan.threads > 1 && !m_plan.toConvert.empty()) StartThreadOrRunHere(preparing, PrepareForLargeFrames);
    PlanLibraryThreads(plan.decodeThreads);  // OpenEXR's pool, shared by every file of the batch
    RunOptions runOptions;
    runOptions.exportThreads = plan.exportThreads;
    runOptions.streamed = true;
    runOptions.channels = m_options.channels;

    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < m_plan.toConvert.size();) {
            const bool succeeded = Convert(m_plan.toConvert[i], runOptions);
            ++(succeeded ? m_converted : m_failed);
            m_console.Done(!succeeded);
        }
    };
    // A worker whose thread cannot be started works here instead, on the files that are left; the
    // pool's threads join as the block ends.
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < plan.filesAtOnce && next < m_plan.toConvert.size(); ++i)
        StartThreadOrRunHere(pool, worker);
    worker();
}

// Converts one input and says what became of it: true when every output was written.
bool Batch::Convert(std::size_t index, const RunOptions& runOptions) {
    const std::string& input = m_options.inputs[index];
    InputOutcome& outcome = m_outcomes[index];
    try {
        FileDebugOutput fileDebug(m_console, input);
        DebugOutput& debug = m_options.verbose ? static_cast<DebugOutput&>(fileDebug) : m_silent;
        const ConversionReport report = RunConversion(input, m_outputs[index], debug, runOptions);
        if (m_options.verbose) m_console.Timings(input, report);
        for (const std::string& warning : report.warnings) m_console.Error(input, "warning: " + warning);
        if (!report.Succeeded()) m_console.Error(input, DescribeFailures(report));
        if (m_reportFile) outcome = OutcomeOfRun(report);
        return report.Succeeded();
    } catch (const std::exception& error) {
        ReportFailure(m_console, input, error);
        outcome.status = "failed";
        outcome.error = FailureReason(error);
    } catch (...) {
        ReportFailure(m_console, input, std::runtime_error("an unknown error"));
        outcome.status = "failed";
        outcome.error = "an unknown error";
    }
    return false;
}

void Batch::PrintTally() const {
    const std::size_t files = m_plan.toConvert.size() + m_skipped + m_plan.refused.size();
    std::fprintf(stderr, "quorvel-convert: %zu file%s: %zu converted, %zu skipped as up to date, %zu failed\n", files,
                 files == 1 ? "" : "s", m_converted.load(), m_skipped, m_failed.load());
}

bool Batch::WriteReport() {
    if (!m_reportFile) return true;
    for (std::size_t index = 0; index < m_options.inputs.size(); ++index) {
        const std::string line = ReportLine(m_options.inputs[index], m_options.channels, m_outcomes[index]) + "\n";
        m_reportFile->Write(line.data(), line.size());
    }
    if (m_reportFile->Close()) return true;
    std::fprintf(stderr, "quorvel-convert: --report: cannot write \"%s\": %s\n", m_options.reportPath.c_str(),
                 m_reportFile->error().c_str());
    return false;
}

}  // namespace

bool ConvertBatch(const BatchOptions& options) { return Batch(options).Run(); }

}  // namespace quorvel
