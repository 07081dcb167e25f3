// --skip-existing: whether an input's outputs are already up to date.
#pragma once

#include "conversion/OutputPaths.h"

#include <string>

namespace quorvel {

// Whether the three outputs of `input` are regular files, each modified after the input was (to
// the finest step the file system keeps; an equal time is not newer).
bool OutputsAreNewer(const std::string& input, const OutputPaths& paths);

}  // namespace quorvel
