// One conversion: an OpenEXR file in, its text, binary and check-image outputs out.
#pragma once

#include "conversion/ConversionReport.h"
#include "conversion/read/ExrChannels.h"

#include <string>

namespace quorvel {

class DebugOutput;

// How a run may use the machine. The defaults run everything on the caller's thread, in turn.
struct RunOptions {
    // Threads that decode the frame and write the outputs at once, the caller's among them (see
    // RunStripPipeline), when `streamed`; the check image is then compressed by as many.
    unsigned exportThreads = 1;
    // Write the outputs while the frame is still being decoded, each opened at the start and
    // appended to from the strips decoded so far, on `exportThreads` threads. Otherwise the
    // frame is decoded whole on the caller's thread and then the text, binary and check-image
    // outputs are written in that order, each complete, closed and in place before the next is
    // opened. The outputs are the same; either way an input that fails part-way leaves the
    // earlier outputs as they were.
    bool streamed = false;
    // Where the outputs go: empty, beside the input; otherwise this folder, named from the
    // input's file name (DeriveOutputPaths with a folder).
    std::string outputFolder = {};
    // The part, layer and view read, and whether as 32-bit floats; by default the first part's
    // R, G and B as half.
    ChannelSelection channels = {};
};

// Reads `inputPath` and writes the text, binary and check-image outputs at `outputs`, put in
// place in that order; all three are attempted whatever became of the one before. Sends the
// loader's "Importing" line and then the three output paths to `debug`. Nothing is thrown: every
// failure is in the report. options.outputFolder plays no part: `outputs` already says where.
ConversionReport RunConversion(const std::string& inputPath, const OutputPaths& outputs, DebugOutput& debug,
                               const RunOptions& options = {});

// The same with the outputs beside the input, or in options.outputFolder (DeriveOutputPaths).
ConversionReport RunConversion(const std::string& inputPath, DebugOutput& debug, const RunOptions& options = {});

// Makes now what every conversion of a frame of more than a few thousand pixels needs before it
// can write a line (the text and bits of every half), so that a front end with a core to spare
// can have it made while it starts: some 3 ms. Safe beside conversions, which wait for it.
void PrepareForLargeFrames() noexcept;

// The report's warnings in the dialog's words, as lines to put under a message: each preceded by a line end; empty
// when there are none.
std::string WarningLines(const ConversionReport& report);

// The report as one message for a person: empty for success, otherwise one sentence per
// failure, e.g. `cannot write "a_txt.txt": Permission denied`.
std::string DescribeFailures(const ConversionReport& report);

}  // namespace quorvel
