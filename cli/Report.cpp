/*
 * Condenses a conversion's report into an InputOutcome and writes an outcome as one JSON line. The
 * two steps are separate, so an outcome that came from no conversion can be written in the same
 * form. Values that are absent appear as null, and the keys are present on each line in a fixed
 * order.
 */
#include "cli/Report.h"

#include "cli/Json.h"
#include "conversion/ConversionRun.h"

#include <algorithm>

namespace quorvel {

InputOutcome OutcomeOfRun(const ConversionReport& report) {
    InputOutcome outcome;
    outcome.status = report.Succeeded() ? "converted" : "failed";
    // A run can reach this outcome and still have failed writes, so the status may be "failed"
    // while outputs names the files that are in place: with one of three paths among the failures,
    // the other two are listed.
    if (report.outcome == ConversionReport::Outcome::Converted) {
        for (const std::string* path : report.paths.All()) {
            const bool failed = std::any_of(report.failures.begin(), report.failures.end(),
                                            [&](const OutputFailure& failure) { return failure.path == *path; });
            if (!failed) outcome.outputs.push_back(*path);
        }
    }
    outcome.warnings = report.warnings;
    // Left unset on success, which ReportLine turns into null.
    if (!report.Succeeded()) outcome.error = DescribeFailures(report);
    outcome.width = report.width;
    outcome.height = report.height;
    outcome.seconds = report.totalSeconds;
    return outcome;
}

std::string ReportLine(const std::string& input, const ChannelSelection& selection, const InputOutcome& outcome) {
    auto names = [](const std::vector<std::string>& items) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const std::string& item : items) list.push_back(JsonName(item));
        return list;
    };
    // An empty name means the option was not given, and null says so.
    auto optionalName = [](const std::string& name) {
        return name.empty() ? nlohmann::ordered_json(nullptr) : JsonName(name);
    };
    const nlohmann::ordered_json line = {
        {"input", JsonName(input)},
        {"status", outcome.status},
        {"outputs", names(outcome.outputs)},
        {"warnings", names(outcome.warnings)},
        {"error", outcome.error ? JsonName(*outcome.error) : nlohmann::ordered_json(nullptr)},
        {"selection",
         {{"part", optionalName(selection.part)},
          {"layer", optionalName(selection.layer)},
          {"view", optionalName(selection.view)},
          {"float", selection.fullFloat}}},
        {"width", outcome.width},
        {"height", outcome.height},
        {"pixels", outcome.width * outcome.height},
        {"seconds", outcome.seconds},
    };
    return JsonLine(line);
}

}  // namespace quorvel
