/*
 * Builds the names of a conversion's outputs by swapping the input's last four bytes for fixed
 * suffixes. The two-argument form reduces the input to its file name, runs the one-argument form
 * on that, then prefixes the folder to all four strings.
 */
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

OutputPaths DeriveOutputPaths(const std::string& inputPath, const std::string& outputFolder) {
    if (outputFolder.empty()) return DeriveOutputPaths(inputPath);
#ifdef _WIN32
    const char* separators = "/\\:";
#else
    const char* separators = "/";
#endif
    const std::size_t cut = inputPath.find_last_of(separators);
    const std::string name = cut == std::string::npos ? inputPath : inputPath.substr(cut + 1);
    std::string folder = outputFolder;
    // back() needs a non-empty folder, which the early return ensures. "out" becomes "out/", while
    // "out/" stays as it is.
    if (std::string(separators).find(folder.back()) == std::string::npos) folder += '/';
    OutputPaths paths = DeriveOutputPaths(name);
    paths.base = folder + paths.base;
    paths.textPath = folder + paths.textPath;
    paths.binaryPath = folder + paths.binaryPath;
    paths.imagePath = folder + paths.imagePath;
    return paths;
}

}  // namespace quorvel
