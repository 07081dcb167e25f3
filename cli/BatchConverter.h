// A batch of conversions for the command line: several files at once, progress, error lines.
#pragma once

#include "conversion/read/ExrChannels.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel {

struct BatchOptions {
    std::vector<std::string> inputs;
    unsigned jobs = 0;          // threads in all; 0: one for each core this process may use
    bool quiet = false;         // no progress bar
    bool verbose = false;       // the thread plan and the runs' debug lines on standard error
    std::string outputFolder;   // empty: each input's outputs beside it
    bool skipExisting = false;  // leave out inputs whose three outputs were made from them as they
                                // are now, with this selection (see OutputsAreCurrent)
    ChannelSelection channels;  // the part, layer and view converted, and whether as floats
    std::string reportPath;     // --report: a JSON line for each input written there; empty: none
};

// How a batch uses the machine's threads.
struct ThreadPlan {
    unsigned threads = 1;        // in all: the jobs asked for, but never more than the cores
    unsigned filesAtOnce = 1;    // conversions running side by side
    unsigned exportThreads = 1;  // threads that decode and write each file (see RunOptions)
    unsigned decodeThreads = 0;  // OpenEXR's pool, shared by the files, for those the chunk
                                 // decoder leaves to the C++ reader; 0: none, each file
                                 // decodes on its own threads
};

// The plan for `files` inputs with `jobs` threads (0: every core) with `cores` to use.
// One job keeps everything on the calling thread.
ThreadPlan PlanThreads(unsigned jobs, std::size_t files, unsigned cores);

// Converts every input, as many at a time as the plan for options.jobs allows. Inputs that
// would write the same outputs are found first: the same file named twice is converted once,
// and a different input whose outputs are those of an earlier one is not converted but
// reported. With skipExisting, an input whose three outputs exist and were made from it as it
// is, with the same selection, is skipped and counted. Each failure is reported on standard error as
// "quorvel-convert: FILE: reason", and each debug line of a file (with verbose) as
// "quorvel-convert: FILE: line". True when every file was converted completely (or skipped).
bool ConvertBatch(const BatchOptions& options);

}  // namespace quorvel
