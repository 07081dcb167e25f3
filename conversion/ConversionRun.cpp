#include "conversion/ConversionRun.h"

#include "os/DebugOutput.h"
#include "conversion/Exporters.h"
#include "conversion/ExrLoader.h"

#include "conversion/DeferredOutputFile.h"
#include "conversion/ForkJoin.h"
#include "os/SystemError.h"
#include "conversion/StripPipeline.h"

#include <chrono>
#include <thread>

namespace quorvel {

namespace {

class Stopwatch {
public:
    double Lap() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - m_last).count();
        m_last = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

// The fewest pixels for which a thread of their own pays, in the text and the binary output
// alike. Measured on two shared cores (the best of 15 runs): a second thread cost about 3 ms
// more than it saved at 256 K pixels, broke even at 512 K and saved 10 to 20 % from 1 M pixels
// on; so a frame is split from 1 M pixels on, and a 3840 × 2160 one into at most 15 parts.
constexpr std::size_t kMinPartPixels = std::size_t{1} << 19;

// The streamed run: the outputs are written while the frame decodes.
void RunStreamed(const std::string& inputPath, DebugOutput& debug, const RunOptions& options,
                 ConversionReport& report) {
    FrameReadOptions readOptions;
    readOptions.selection = &options.channels;
    for (;;) {
        Stopwatch stopwatch;
        try {
            RgbaImage image;
            RgbaFrameReader reader(inputPath.c_str(), image, debug, readOptions);
            report.stageSeconds.emplace_back("open", stopwatch.Lap());
            report.warnings = reader.Warnings();
            report.paths = DeriveOutputPaths(inputPath, options.outputFolder);
            if (readOptions.announce) {
                debug.Write(report.paths.textPath.c_str());
                debug.Write(report.paths.binaryPath.c_str());
                debug.Write(report.paths.imagePath.c_str());
            }
            RunStripPipeline(reader, image, options.exportThreads, report);
            return;
        } catch (const ChunkDecodingFailed&) {
            // Read again by the C++ reader, which decides, in its own words; already announced.
            readOptions.chunkDecoding = false;
            readOptions.announce = false;
            report.stageSeconds.clear();
            report.failures.clear();
        } catch (const PixelAllocationError& error) {
            report.outcome = ConversionReport::Outcome::OutOfMemory;
            report.inputError = error.what();
        } catch (const InputReadError& error) {
            report.outcome = ConversionReport::Outcome::InputUnreadable;
            report.inputError = error.what();
        } catch (const std::bad_alloc&) {
            report.outcome = ConversionReport::Outcome::OutOfMemory;
            report.inputError = "not enough memory to convert \"" + inputPath + "\"";
        }
        if (report.outcome != ConversionReport::Outcome::Converted) {
            report.paths = {};
            report.stageSeconds.clear();
            return;
        }
    }
}

void RunStages(const std::string& inputPath, DebugOutput& debug, const RunOptions& options,
               ConversionReport& report) {
    // Full floats are read whole (see RgbaFrameReader), so they are written whole too.
    if (options.streamed && !options.channels.fullFloat) {
        RunStreamed(inputPath, debug, options, report);
        return;
    }
    Stopwatch stopwatch;

    RgbaImage image;
    std::int32_t width = 0;
    std::int32_t height = 0;
    try {
        ReadRgbaImage(inputPath.c_str(), options.channels, image, width, height, debug, report.warnings);
    } catch (const PixelAllocationError& error) {
        report.outcome = ConversionReport::Outcome::OutOfMemory;
        report.inputError = error.what();
        return;
    } catch (const InputReadError& error) {
        report.outcome = ConversionReport::Outcome::InputUnreadable;
        report.inputError = error.what();
        return;
    }

    report.stageSeconds.emplace_back("read", stopwatch.Lap());

    report.paths = DeriveOutputPaths(inputPath, options.outputFolder);
    debug.Write(report.paths.textPath.c_str());
    debug.Write(report.paths.binaryPath.c_str());
    debug.Write(report.paths.imagePath.c_str());

    // Each output is written by `write`, which returns its ExportResult; one that throws (out of
    // memory, say) has failed, and its temporary is gone with its OutputFile.
    auto record = [&report](const std::string& path, auto write) {
        ExportResult result;
        try {
            result = write();
        } catch (const std::exception& error) {
            result = {FailureReason(error)};
        }
        if (!result.ok()) report.failures.push_back({path, result.error});
    };
    const unsigned exportParts = PlanParts(image.PixelCount(), options.exportThreads, kMinPartPixels);
    auto writeTextAndBinary = [&] {
        record(report.paths.textPath, [&] { return WriteTextExport(image, width, height, report.paths.textPath, exportParts); });
        report.stageSeconds.emplace_back("text", stopwatch.Lap());
        record(report.paths.binaryPath,
               [&] { return WriteBinaryExport(image, width, height, report.paths.binaryPath, exportParts); });
        report.stageSeconds.emplace_back("binary", stopwatch.Lap());
    };
    auto writeInOrder = [&] {
        writeTextAndBinary();
        double rangeSeconds = 0;
        record(report.paths.imagePath,
               [&] {
                   return WriteCheckImage(image, width, height, report.paths.imagePath, &rangeSeconds,
                                          options.exportThreads);
               });
        const double checkImageSeconds = stopwatch.Lap();
        report.stageSeconds.emplace_back("check-image ranges", rangeSeconds);
        report.stageSeconds.emplace_back("check-image encode", checkImageSeconds - rangeSeconds);
    };
    if (!options.overlapCheckImage || image.PixelCount() < options.overlapFromPixels) {
        writeInOrder();
        return;
    }

    DeferredOutputFile imageFile(report.paths.imagePath, options.checkImageMemory);
    ExportResult imageResult;
    double rangeSeconds = 0;
    {
        std::jthread checkImage;
        try {
            checkImage = std::jthread([&] {
                try {
                    imageResult = WriteCheckImage(image, width, height, imageFile, &rangeSeconds, options.exportThreads);
                } catch (const std::exception& error) {
                    imageFile.Discard();
                    imageResult = {FailureReason(error)};
                }
            });
        } catch (const std::exception&) {
            // No thread to be had: the check image is made after the other two, as without
            // overlap. Its deferred file was never opened, so nothing of it is on disk.
            writeInOrder();
            return;
        }
        // However the text and binary outputs end, the check image's file opens after them, so
        // that its thread can finish: this guard goes first as the block is left, then the
        // jthread, declared before it, joins that thread.
        struct OpenWhenDone {
            DeferredOutputFile& file;
            ~OpenWhenDone() { file.Open(); }
        } openWhenDone{imageFile};
        writeTextAndBinary();
    }
    record(report.paths.imagePath, [&] { return imageResult; });
    report.stageSeconds.emplace_back("check-image ranges (overlapped)", rangeSeconds);
    report.stageSeconds.emplace_back("check-image rest", stopwatch.Lap());
}

}  // namespace

ConversionReport RunConversion(const std::string& inputPath, DebugOutput& debug, const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    ConversionReport report;
    RunStages(inputPath, debug, options, report);
    report.totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

std::string WarningLines(const ConversionReport& report) {
    std::string lines;
    for (const std::string& warning : report.warnings) lines += "\n" + warning;
    return lines;
}

std::string DescribeFailures(const ConversionReport& report) {
    switch (report.outcome) {
    case ConversionReport::Outcome::InputUnreadable:
    case ConversionReport::Outcome::OutOfMemory:
        return report.inputError;
    case ConversionReport::Outcome::Converted:
        break;
    }
    std::string text;
    for (const OutputFailure& failure : report.failures) {
        if (!text.empty()) text += '\n';
        text += "cannot write \"" + failure.path + "\": " + failure.reason;
    }
    return text;
}

}  // namespace quorvel
