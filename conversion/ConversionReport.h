// What became of one conversion.
#pragma once

#include "conversion/OutputPaths.h"

#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// An output that could not be written; the earlier file of that name, if any, is untouched.
struct OutputFailure {
    std::string path;
    std::string reason;  // the system's words, e.g. "Permission denied"
};

struct ConversionReport {
    enum class Outcome {
        Converted,        // the input was read and all three outputs attempted
        InputUnreadable,  // the input could not be opened or decoded; nothing was written
        OutOfMemory,      // the pixels could not be allocated; nothing was written
    };

    Outcome outcome = Outcome::Converted;
    std::string inputError;               // why the input failed, in the library's words
    OutputPaths paths;                    // set once the input was read
    long long width = 0, height = 0;      // the frame's, set once the input was opened
    std::vector<OutputFailure> failures;  // outputs that failed, in the order attempted
    // What a person should know about a conversion that went ahead, one sentence each, e.g.
    // "no R, G or B channel in the default layer; layers: diffuse, specular (choose one with
    // --layer)", in the command line's words; dialogWarnings are the same in the dialog's, which
    // name no option.
    std::vector<std::string> warnings;
    std::vector<std::string> dialogWarnings;

    // Wall-clock seconds of each stage that ran, in order: "open" (up to the pixels; a full-float
    // read reads them there), "decode" (the strips, summed over the threads), the busy time of
    // each output ("text", "binary", "check image"), "decoded at" and each output's "done at" (in
    // place), counted from the start of the decoding. An input that cannot be read records none.
    std::vector<std::pair<const char*, double>> stageSeconds;
    double totalSeconds = 0;  // wall-clock, start to end

    // Every output written completely.
    bool Succeeded() const { return outcome == Outcome::Converted && failures.empty(); }
};

}  // namespace quorvel
