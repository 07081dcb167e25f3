// What --list shows of a file's parts (see InspectParts): as text for a person, or as JSON.
#pragma once

#include "conversion/read/ExrChannels.h"

#include <string>
#include <vector>

namespace quorvel {

// The parts as a readable block: the file's name, then each part, its views, layers and
// channels, indented; ends with a line end.
std::string FormatParts(const std::string& path, const std::vector<PartInfo>& parts);
// The same as one JSON object on one line, without a line end (the schema: docs/formats.md).
std::string FormatPartsJson(const std::string& path, const std::vector<PartInfo>& parts);

}  // namespace quorvel
