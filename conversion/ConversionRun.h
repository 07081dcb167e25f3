// One conversion: an OpenEXR file in, its text, binary and check-image outputs out.
#pragma once

#include "conversion/ExrChannels.h"
#include "conversion/OutputPaths.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class DebugOutput;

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
    std::vector<OutputFailure> failures;  // outputs that failed, in the order attempted
    // What a person should know about a conversion that went ahead, one sentence each, e.g.
    // "no R, G or B channel in the default layer; layers: diffuse, specular (see --layer)".
    std::vector<std::string> warnings;

    // Wall-clock seconds of each stage that ran, in order: "read", "text", "binary", then
    // "check-image ranges" and "check-image encode" when the check image is made after the other
    // two, or "check-image ranges (overlapped)" (on its own thread, while the text and binary
    // outputs were written) and "check-image rest" (from the binary output's end to the check
    // image's) when it overlaps them. An input that cannot be read records no stage.
    std::vector<std::pair<const char*, double>> stageSeconds;
    double totalSeconds = 0;  // wall-clock, start to end

    // Every output written completely.
    bool Succeeded() const { return outcome == Outcome::Converted && failures.empty(); }
};

// How a run may use the machine. The defaults run everything on the caller's thread.
struct RunOptions {
    // Produce the check image on a second thread while the text and binary outputs are being
    // written, holding at most `checkImageMemory` bytes of it until its file may be opened. Its
    // file is still opened only after the binary output is closed.
    // When no thread can be started for it, the check image is made after the other two.
    bool overlapCheckImage = false;
    std::size_t checkImageMemory = std::size_t{24} << 20;
    // Smaller images are not worth a second thread: their check image is made after the others.
    std::size_t overlapFromPixels = 0;
    // Threads that format and write the text and binary outputs, each into its own stretch of
    // the file: at most this many, fewer where the image is too small for them to pay or the
    // machine has fewer cores.
    unsigned exportThreads = 1;
    // Write the outputs while the frame is still being decoded, on `exportThreads` threads that
    // decode strips of it and append the strips decoded so far to the outputs (see
    // RunStripPipeline); the options above then play no part. The outputs are the same, and an
    // input that fails part-way leaves the earlier outputs as they were.
    bool streamed = false;
    // Where the outputs go: empty, beside the input; otherwise this folder, named from the
    // input's file name (DeriveOutputPaths with a folder).
    std::string outputFolder = {};
    // The part, layer and view read, and whether as 32-bit floats; by default the first part's
    // R, G and B as half.
    ChannelSelection channels = {};
};

// Reads `inputPath` and writes the text, binary and check-image outputs beside it, in that
// order, each complete and closed before the next is opened. All three are attempted whatever
// became of the one before. Sends the loader's "Importing" line and then the three output paths
// to `debug`. Nothing is thrown: every failure is in the report.
ConversionReport RunConversion(const std::string& inputPath, DebugOutput& debug, const RunOptions& options = {});

// The report's warnings as lines to put under a message: each preceded by a line end; empty
// when there are none.
std::string WarningLines(const ConversionReport& report);

// The report as one message for a person: empty for success, otherwise one sentence per
// failure, e.g. `cannot write "a_txt.txt": Permission denied`.
std::string DescribeFailures(const ConversionReport& report);

}  // namespace quorvel
