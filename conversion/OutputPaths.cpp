#include "conversion/OutputPaths.h"

namespace quorvel {

OutputPaths DeriveOutputPaths(const std::string& inputPath) {
    OutputPaths paths;
    paths.base = inputPath.size() < 4 ? std::string() : inputPath.substr(0, inputPath.size() - 4);
    paths.textPath = paths.base + "_txt.txt";
    paths.binaryPath = paths.base + "_bin.bytes";
    paths.imagePath = paths.base + "_checkimage.png";
    return paths;
}

}  // namespace quorvel
