// --report FILE: one JSON object a line for each input of the batch, in input order (the schema:
// docs/formats.md).
#pragma once

#include "conversion/ConversionReport.h"
#include "conversion/read/ExrChannels.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// What became of one input.
struct InputOutcome {
    std::string status = "not converted";  // "converted", "skipped", "failed" or "not converted"
    std::vector<std::string> outputs;      // the outputs in place from this input
    std::vector<std::string> warnings;
    std::optional<std::string> error;
    long long width = 0, height = 0;  // of the frame read; 0 when none was
    double seconds = 0;               // wall-clock, of the conversion
};

// A conversion's outcome: converted when every output was written, failed otherwise.
InputOutcome OutcomeOfRun(const ConversionReport& report);

// The line for `input` (without its line end).
std::string ReportLine(const std::string& input, const ChannelSelection& selection, const InputOutcome& outcome);

}  // namespace quorvel
