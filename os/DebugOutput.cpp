#include "os/DebugOutput.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quorvel {

void StandardErrorDebugOutput::Write(const char* message) {
    std::string line(message);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line += '\n';
    // One fwrite per message keeps lines from concurrent conversions whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void PlatformDebugOutput::Write(const char* message) {
#ifdef _WIN32
    OutputDebugStringA(message);
#else
    StandardErrorDebugOutput().Write(message);
#endif
}

}  // namespace quorvel
