// The record a conversion keeps in its check image of what it was made from, so that a later run
// can tell whether the outputs are still those of an input (--skip-existing).
#pragma once

#include "conversion/read/ExrChannels.h"
#include "os/InputFile.h"

#include <string>

namespace quorvel {

// The input's absolute path, its file number, size, modification and change times, and the
// selection and options of the conversion (part, layer, view, channels, float), as lines of
// printable ASCII: "name value", every byte of a name outside '!'..'~' and '%' itself written
// %XX. Two records are equal exactly when they were made from the same stamp of the same path
// with the same selection.
std::string SourceRecord(const std::string& inputPath, const InputFileStamp& stamp, const ChannelSelection& selection);

}  // namespace quorvel
