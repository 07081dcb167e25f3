#include "cli/SkipExisting.h"

#include <filesystem>
#include <system_error>

namespace quorvel {

bool OutputsAreNewer(const std::string& input, const OutputPaths& paths) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_time_type inputTime = fs::last_write_time(input, error);
    if (error) return false;
    for (const std::string* output : {&paths.textPath, &paths.binaryPath, &paths.imagePath}) {
        if (!fs::is_regular_file(*output, error)) return false;
        const fs::file_time_type outputTime = fs::last_write_time(*output, error);
        if (error || outputTime <= inputTime) return false;
    }
    return true;
}

}  // namespace quorvel
