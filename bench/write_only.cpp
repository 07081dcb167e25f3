// write_only: writes files of given sizes from memory, in 1 MiB writes from one reused buffer,
// each file completely written and closed before the next is opened. With the sizes of one
// conversion's three outputs this is the floor for the write stage on this disk.
//   write_only [--take-room] OUTPUT_PREFIX SIZE...
// writes OUTPUT_PREFIX0, OUTPUT_PREFIX1, ... with SIZE bytes each. With --take-room each file's
// room on disk is taken first (fallocate keeping the size), as quorvel-convert takes its text's
// and binary's.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const bool takeRoom = argc > 1 && std::strcmp(argv[1], "--take-room") == 0;
    if (takeRoom) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: write_only [--take-room] OUTPUT_PREFIX SIZE...\n");
        return 2;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    // Digits and separators, so that the pages written look like the text output's.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = "0123456789.;\r\n"[i % 14];
    for (int arg = 2; arg < argc; ++arg) {
        const std::string path = std::string(argv[1]) + std::to_string(arg - 2);
        unsigned long long remaining = std::strtoull(argv[arg], nullptr, 10);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) {
            std::fprintf(stderr, "write_only: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        std::setvbuf(file, nullptr, _IONBF, 0);
        if (takeRoom && remaining > 0 &&
            fallocate(fileno(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(remaining)) != 0) {
            std::fprintf(stderr, "write_only: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        while (remaining > 0) {
            const std::size_t chunk = remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
            if (std::fwrite(buffer.data(), 1, chunk, file) != chunk) {
                std::fprintf(stderr, "write_only: %s: %s\n", path.c_str(), std::strerror(errno));
                return 1;
            }
            remaining -= chunk;
        }
        if (std::fclose(file) != 0) {
            std::fprintf(stderr, "write_only: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
