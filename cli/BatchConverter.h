// A batch of conversions for the command line: several files at once, progress, error lines.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

struct BatchOptions {
    std::vector<std::string> inputs;
    unsigned jobs = 1;
    bool quiet = false;    // no progress bar
    bool verbose = false;  // the runs' debug lines on standard error
};

// Converts every input, `jobs` at a time. Each failure is reported on standard error as
// "quorvel-convert: FILE: reason". True when every file was converted completely.
bool ConvertBatch(const BatchOptions& options);

}  // namespace quorvel
