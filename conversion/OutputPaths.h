// Where a conversion's three outputs go.
#pragma once

#include <array>
#include <string>

namespace quorvel {

// base is the input path without its last four bytes, whatever they are (".exr" is not checked,
// case plays no part); a path shorter than four bytes gives an empty base, and the outputs land
// in the current directory.
struct OutputPaths {
    std::string base;
    std::string textPath;    // base + "_txt.txt"
    std::string binaryPath;  // base + "_bin.bytes"
    std::string imagePath;   // base + "_checkimage.png"

    // Every output's path, in the order the outputs are put in place.
    std::array<const std::string*, 3> All() const { return {&textPath, &binaryPath, &imagePath}; }
};

OutputPaths DeriveOutputPaths(const std::string& inputPath);

// The same rule applied to the input's file name alone (what follows its last separator), the
// outputs placed in `outputFolder` instead of beside the input: "shots/frame.exr" in "out" gives
// "out/frame_txt.txt". An empty folder means beside the input, as above.
OutputPaths DeriveOutputPaths(const std::string& inputPath, const std::string& outputFolder);

}  // namespace quorvel
