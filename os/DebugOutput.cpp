#include "os/DebugOutput.h"

#include "os/PrintableText.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quorvel {

namespace {

// The length of `message` without its trailing CR LF or LF.
std::size_t WithoutLineEnd(std::string_view message) {
    std::size_t end = message.size();
    while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r')) --end;
    return end;
}

}  // namespace

void StandardErrorDebugOutput::Write(const char* message) {
    const std::string_view text(message);
    std::string line = EscapeControlBytes(text.substr(0, WithoutLineEnd(text)));
    line += '\n';
    // One fwrite per message keeps lines from concurrent conversions whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void PlatformDebugOutput::Write(const char* message) {
#ifdef _WIN32
    // The message's own line end, as the caller wrote it, after the rest made safe to show.
    const std::string_view text(message);
    const std::size_t end = WithoutLineEnd(text);
    OutputDebugStringA((EscapeControlBytes(text.substr(0, end)) + std::string(text.substr(end))).c_str());
#else
    StandardErrorDebugOutput().Write(message);
#endif
}

}  // namespace quorvel
