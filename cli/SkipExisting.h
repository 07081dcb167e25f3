// --skip-existing: whether an input's outputs are already those of this input and selection.
#pragma once

#include "conversion/OutputPaths.h"
#include "conversion/read/ExrChannels.h"

#include <string>

namespace quorvel {

// Whether the three outputs of `input` are regular files and the check image's source record
// (conversion/SourceRecord.h) is the one a conversion of `input`, as it is now, with `selection`
// would write. A record that is missing or cannot be read means the input is converted again.
bool OutputsAreCurrent(const std::string& input, const ChannelSelection& selection, const OutputPaths& paths);

// The source record kept in the PNG at `imagePath`, or empty when it has none or cannot be read.
std::string ReadSourceRecord(const std::string& imagePath);

}  // namespace quorvel
