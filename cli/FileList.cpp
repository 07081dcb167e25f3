#include "cli/FileList.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace quorvel {

bool ReadFileList(const std::string& path, bool nulSeparated, std::vector<std::string>& names, std::string& error) {
    const bool standardInput = path == "-";
    std::FILE* file = stdin;
    if (standardInput) {
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);  // a CR is part of a name here too
#endif
    } else {
        file = std::fopen(path.c_str(), "rb");
        if (!file) {
            error = std::strerror(errno);
            return false;
        }
    }
    const char separator = nulSeparated ? '\0' : '\n';
    std::string name;
    // A list written on Windows ends its lines in CR LF: one CR before the LF ends the line too.
    auto take = [&](bool lineFeed) {
        if (lineFeed && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
        name.clear();
    };
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] != separator)
                name += buffer[i];
            else
                take(!nulSeparated);
        }
    }
    const bool failed = std::ferror(file) != 0;
    if (failed) error = std::strerror(errno);
    if (!standardInput) std::fclose(file);
    if (failed) return false;
    take(false);  // the last name needs no separator
    return true;
}

}  // namespace quorvel
