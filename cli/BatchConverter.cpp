#include "cli/BatchConverter.h"

#include "cli/Console.h"
#include "cli/InputPlan.h"
#include "cli/Report.h"
#include "cli/SkipExisting.h"
#include "conversion/ConversionRun.h"
#include "os/DebugOutput.h"
#include "conversion/OutputPaths.h"
#include "os/Threads.h"
#include "os/SystemError.h"
#include "os/OutputFile.h"
#include "os/PrintableText.h"

#include <ImfThreading.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel {

namespace {

// OpenEXR's pool, shared by every file of the batch. Where its threads cannot be started, the
// files decode on their own threads instead.
void SetDecodeThreads(unsigned threads) {
    try {
        Imf::setGlobalThreadCount(static_cast<int>(threads));
    } catch (const std::exception&) {
        try {
            Imf::setGlobalThreadCount(0);
        } catch (const std::exception&) {}
    }
}

std::string DescribePlan(const ThreadPlan& plan, unsigned cores) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "Threads: %u of %u cores: %u file%s at once, each on %u thread%s, %u in OpenEXR's pool", plan.threads,
                  cores, plan.filesAtOnce, plan.filesAtOnce == 1 ? "" : "s", plan.exportThreads,
                  plan.exportThreads == 1 ? "" : "s", plan.decodeThreads);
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

bool ConvertBatch(const BatchOptions& options) {
    const std::size_t total = options.inputs.size();
    const bool showProgress = !options.quiet && total > 1 && StandardErrorIsTerminal();
    Console console(total, showProgress);
    NullDebugOutput silent;

    // Two conversions writing the same outputs at once would mix their bytes, and an output
    // written over an input would destroy it.
    // Where each input's outputs go, derived once: the plan, --skip-existing and the run all use
    // these.
    std::vector<OutputPaths> outputPaths;
    outputPaths.reserve(total);
    for (const std::string& input : options.inputs)
        outputPaths.push_back(DeriveOutputPaths(input, options.outputFolder));
    InputPlan inputs = PlanInputs(options.inputs, outputPaths);
    // --report: what became of each input, written once the batch is done.
    std::vector<InputOutcome> outcomes(total);
    std::unique_ptr<OutputFile> reportFile;
    if (!options.reportPath.empty()) {
        reportFile = std::make_unique<OutputFile>(options.reportPath);
        if (!reportFile->ok()) {
            std::fprintf(stderr, "quorvel-convert: --report: cannot write \"%s\": %s\n", options.reportPath.c_str(),
                         reportFile->error().c_str());
            return false;
        }
        std::vector<bool> planned(total, false);
        for (const std::size_t index : inputs.toConvert) planned[index] = true;
        for (const auto& [input, reason] : inputs.refused) {
            planned[input] = true;
            outcomes[input].error = reason;
        }
        for (std::size_t index = 0; index < total; ++index)
            if (!planned[index])
                outcomes[index].warnings.push_back("the same file as an earlier input, converted once");
    }
    std::atomic<bool> allConverted{inputs.refused.empty()};
    for (const auto& [input, reason] : inputs.refused) {
        console.Error(options.inputs[input], reason);
        console.Done(true);
    }
    for (std::size_t repeat = 0; repeat < inputs.repeats; ++repeat) console.Done();

    // Temporaries that no run is writing, beside the outputs, are what a run stopped by SIGKILL
    // or a crash left behind. They are not removed: only the user knows whether another program
    // of the same naming uses that folder too.
    if (!options.quiet) {
        for (const std::string& folder : OutputFolders(outputPaths, inputs.toConvert)) {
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
            const OutputPaths& paths = outputPaths[index];
            if (!OutputsAreCurrent(input, options.channels, paths)) return false;
            if (options.verbose)
                console.FileDebug(input, "skipped: its outputs were made from it as it is, with this selection");
            outcomes[index].status = "skipped";
            for (const std::string* path : paths.All()) outcomes[index].outputs.push_back(*path);
            console.Done();
            ++skipped;
            return true;
        });
    }

    const unsigned cores = HardwareCores();  // those this process may use
    const ThreadPlan plan = PlanThreads(options.jobs, inputs.toConvert.size(), cores);
    if (options.verbose) console.Debug(DescribePlan(plan, cores).c_str());
    SetDecodeThreads(plan.decodeThreads);
    RunOptions runOptions;
    runOptions.exportThreads = plan.exportThreads;
    runOptions.streamed = true;
    runOptions.channels = options.channels;

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> converted{0};
    std::atomic<std::size_t> failed{inputs.refused.size()};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < inputs.toConvert.size();) {
            const std::string& input = options.inputs[inputs.toConvert[i]];
            InputOutcome& outcome = outcomes[inputs.toConvert[i]];
            bool succeeded = false;
            try {
                FileDebugOutput fileDebug(console, input);
                DebugOutput& debug = options.verbose ? static_cast<DebugOutput&>(fileDebug) : silent;
                const ConversionReport report = RunConversion(input, outputPaths[inputs.toConvert[i]], debug,
                                                              runOptions);
                if (options.verbose) console.Timings(input, report);
                for (const std::string& warning : report.warnings) console.Error(input, "warning: " + warning);
                succeeded = report.Succeeded();
                if (!succeeded) console.Error(input, DescribeFailures(report));
                if (reportFile) outcome = OutcomeOfRun(report);
            } catch (const std::exception& error) {
                ReportFailure(console, input, error);
                outcome.status = "failed";
                outcome.error = FailureReason(error);
            } catch (...) {
                ReportFailure(console, input, std::runtime_error("an unknown error"));
                outcome.status = "failed";
                outcome.error = "an unknown error";
            }
            if (succeeded) {
                ++converted;
            } else {
                allConverted = false;
                ++failed;
            }
            console.Done(!succeeded);
        }
    };

    // A worker whose thread cannot be started works here instead, on the files that are left; the
    // pool's threads join as the block ends.
    {
        std::vector<std::jthread> pool;
        for (unsigned i = 1; i < plan.filesAtOnce && next < inputs.toConvert.size(); ++i)
            StartThreadOrRunHere(pool, worker);
        worker();
    }
    console.Finish();
    // The tally, for a batch that may have been resumed, and with the debug lines.
    if ((options.verbose || (options.skipExisting && !options.quiet)) && !console.Broken()) {
        const std::size_t files = inputs.toConvert.size() + skipped + inputs.refused.size();
        std::fprintf(stderr, "quorvel-convert: %zu file%s: %zu converted, %zu skipped as up to date, %zu failed\n",
                     files, files == 1 ? "" : "s", converted.load(), skipped, failed.load());
    }
    if (reportFile) {
        for (std::size_t index = 0; index < total; ++index) {
            const std::string line = ReportLine(options.inputs[index], options.channels, outcomes[index]) + "\n";
            reportFile->Write(line.data(), line.size());
        }
        if (!reportFile->Close()) {
            std::fprintf(stderr, "quorvel-convert: --report: cannot write \"%s\": %s\n", options.reportPath.c_str(),
                         reportFile->error().c_str());
            return false;
        }
    }
    return allConverted;
}

}  // namespace quorvel
