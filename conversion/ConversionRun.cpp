#include "ConversionRun.h"

#include "DebugOutput.h"
#include "Exporters.h"
#include "ExrLoader.h"

namespace quorvel {

ConversionReport RunConversion(const std::string& inputPath, DebugOutput& debug) {
    ConversionReport report;
    RgbaImage image;
    std::int32_t width = 0;
    std::int32_t height = 0;
    try {
        ReadRgbaImage(inputPath.c_str(), image, width, height, debug);
    } catch (const PixelAllocationError& error) {
        report.outcome = ConversionReport::Outcome::OutOfMemory;
        report.inputError = error.what();
        return report;
    } catch (const InputReadError& error) {
        report.outcome = ConversionReport::Outcome::InputUnreadable;
        report.inputError = error.what();
        return report;
    }

    report.paths = DeriveOutputPaths(inputPath);
    debug.Write(report.paths.textPath.c_str());
    debug.Write(report.paths.binaryPath.c_str());
    debug.Write(report.paths.imagePath.c_str());

    auto record = [&report](const std::string& path, const ExportResult& result) {
        if (!result.ok()) report.failures.push_back({path, result.error});
    };
    record(report.paths.textPath, WriteTextExport(image, width, height, report.paths.textPath));
    record(report.paths.binaryPath, WriteBinaryExport(image, width, height, report.paths.binaryPath));
    record(report.paths.imagePath, WriteCheckImage(image, width, height, report.paths.imagePath));
    return report;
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
