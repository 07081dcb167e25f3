// Input names read from a list, for batches too long for a command line.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Appends to `names` every name in the list at `path` ("-": standard input). Names are
// separated by LF, or by NUL when `nulSeparated`; each is kept byte for byte apart from that
// separator and, in a list of lines, one CR that ends a line (a list written on Windows ends
// its lines in CR LF; a name ending in CR is then named with --null). Empty ones are passed
// over. False, with the system's reason in `error`, when the list cannot be read.
bool ReadFileList(const std::string& path, bool nulSeparated, std::vector<std::string>& names, std::string& error);

}  // namespace quorvel
