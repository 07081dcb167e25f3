#include "conversion/ConversionRun.h"

#include "conversion/write/Exporters.h"
#include "conversion/HalfTables.h"
#include "conversion/read/ExrLoader.h"
#include "conversion/SourceRecord.h"
#include "conversion/StripPipeline.h"
#include "os/DebugOutput.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

namespace quorvel {

namespace {

// The outputs in the order they are put in place, with their ranks in the work. Every output
// goes before decoding: a thread that finds a strip ready for an output appends it rather than
// decode the next one. The text first: its appends are the one long serial stream, so it keeps
// up with the decoding on one thread while the others decode, rather than follow it. Measured
// against the text last (its appends after all decoding, beside the check image), 11
// alternating runs each: 3840×2160 ZIP 0.97× and NONE 0.96× the time on 8 cores, NONE 0.92× on
// two, the rest the same. Then the binary output, then the check image's ranges (found from the
// same strips), so that the check image, made alone at the end, starts as early as it can.
// The text borrows up to two idle threads for its long spans (see ChunkedExport): beyond three
// in all, the writes into the one file gain nothing more.
std::vector<PipelineOutput> PlanOutputs(const OutputPaths& paths, const RgbaFrameReader& reader, unsigned threads,
                                        const std::string& record) {
    const std::int32_t width = reader.Width();
    const std::int32_t height = reader.Height();
    const PixelSpan frame = PixelsOf(reader.Image());
    return {
        {"text", "text done at", paths.textPath,
         [&paths, width, height, threads](ThreadLender& idleThreads) {
             return StartTextExport(paths.textPath, width, height, &idleThreads,
                                    std::min(std::max(threads, 1u), 3u) - 1);
         },
         kDecodeRank - 3},
        {"binary", "binary done at", paths.binaryPath,
         [&paths, width, height](ThreadLender&) { return StartBinaryExport(paths.binaryPath, width, height); },
         kDecodeRank - 2},
        {"check image", "check image done at", paths.imagePath,
         [&paths, width, height, frame, threads, &record](ThreadLender& idleThreads) {
             return StartCheckImage(paths.imagePath, width, height, frame, threads, record, &idleThreads);
         },
         kDecodeRank - 1},
    };
}

void RunStages(const std::string& inputPath, const OutputPaths& paths, DebugOutput& debug, const RunOptions& options,
               ConversionReport& report) {
    FrameReadOptions readOptions;
    readOptions.selection = &options.channels;
    PipelineSchedule schedule;
    schedule.threads = options.streamed ? options.exportThreads : 1;
    schedule.inTurn = !options.streamed;
    readOptions.manyWriters = schedule.threads > 1;
    RgbaImage image;
    auto start = std::chrono::steady_clock::now();
    ReadFrame(
        inputPath.c_str(), image, debug, readOptions,
        [&](RgbaFrameReader& reader) {
            report.stageSeconds.emplace_back(
                "open", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            report.width = reader.Width();
            report.height = reader.Height();
            report.paths = paths;
            auto announce = [&] {
                if (!readOptions.announce) return;  // already sent
                for (const std::string* path : report.paths.All()) debug.Write(path->c_str());
            };
            const std::string record = SourceRecord(inputPath, reader.Stamp(), options.channels);
            const auto outputs = PlanOutputs(report.paths, reader, options.exportThreads, record);
            // A thread of its own costs a frame its start and its state for decoding (for PIZ some
            // 1.5 MB, all of it fresh memory), which pays only where the thread decodes more than
            // one strip: so at most one thread for every two strips, and no fewer than two. A
            // 1920x1080 PIZ frame, in 17 strips, took 0.87x to 0.90x the time on 9 threads that it
            // took on 15 (three sets of alternating runs); frames of more strips are unchanged.
            PipelineSchedule fitted = schedule;
            if (fitted.threads > 2) fitted.threads = std::min(fitted.threads, std::max(2u, (reader.Strips() + 1) / 2));
            const bool done = RunStripPipeline(reader, outputs, fitted, announce, report) == PipelineEnd::Done;
            // Complete once every strip is read: how many samples narrowing made infinite.
            report.warnings = reader.Warnings(true);
            report.dialogWarnings = reader.Warnings(false);
            return done;
        },
        [&] {
            report.stageSeconds.clear();
            report.failures.clear();
            readOptions.announce = false;
            start = std::chrono::steady_clock::now();
        });
}

}  // namespace

ConversionReport RunConversion(const std::string& inputPath, const OutputPaths& outputs, DebugOutput& debug,
                               const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    ConversionReport report;
    try {
        RunStages(inputPath, outputs, debug, options, report);
    } catch (const PixelAllocationError& error) {
        report.outcome = ConversionReport::Outcome::OutOfMemory;
        report.inputError = error.what();
    } catch (const InputReadError& error) {
        report.outcome = ConversionReport::Outcome::InputUnreadable;
        report.inputError = error.what();
    } catch (const std::bad_alloc&) {
        report.outcome = ConversionReport::Outcome::OutOfMemory;
        report.inputError = "not enough memory to convert " + Quoted(inputPath);
    }
    if (report.outcome != ConversionReport::Outcome::Converted) {
        report.paths = {};
        report.stageSeconds.clear();
        report.width = report.height = 0;
    }
    report.totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

void PrepareForLargeFrames() noexcept {
    try {
        HalfTextTable();
        HalfLittleEndianTable();
    } catch (const std::exception&) {
        // No memory for them now: the first conversion that needs them tries again.
    }
}

ConversionReport RunConversion(const std::string& inputPath, DebugOutput& debug, const RunOptions& options) {
    return RunConversion(inputPath, DeriveOutputPaths(inputPath, options.outputFolder), debug, options);
}

std::string WarningLines(const ConversionReport& report) {
    std::string lines;
    for (const std::string& warning : report.dialogWarnings) lines += "\n" + warning;
    return lines;
}

std::string DescribeFailures(const ConversionReport& report) {
    switch (report.outcome) {
    case ConversionReport::Outcome::InputUnreadable:
    case ConversionReport::Outcome::OutOfMemory: return report.inputError;
    case ConversionReport::Outcome::Converted: break;
    }
    std::string text;
    for (const OutputFailure& failure : report.failures) {
        if (!text.empty()) text += '\n';
        text += "cannot write " + Quoted(failure.path) + ": " + failure.reason;
    }
    return text;
}

}  // namespace quorvel
