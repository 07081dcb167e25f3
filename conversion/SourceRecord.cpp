#include "conversion/SourceRecord.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvel {

namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7f && byte != '%') {
            out += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        }
    }
    return out;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

std::string Time(std::int64_t seconds, std::int64_t nanoseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(seconds),
                  static_cast<long long>(nanoseconds));
    return text;
}

// The channel names asked for, each followed by a comma: "R,G,B," (a name may itself hold a
// comma), or empty when none were.
std::string JoinedChannels(const std::vector<std::string>& channels) {
    std::string joined;
    for (const std::string& channel : channels) joined += channel + ",";
    return joined;
}

}  // namespace

std::string SourceRecord(const std::string& inputPath, const InputFileStamp& stamp, const ChannelSelection& selection) {
    const InputFileState& state = stamp.state;
    // A selection field added to ChannelSelection gets its line here, so that outputs of
    // another selection are never taken for these.
    return "quorvel-source 1\n"
           "path " +
           Escaped(AbsolutePath(inputPath)) +
           "\n"
           // The file number, not the device: a network file system's device number may differ
           // from one machine of a cluster to the next.
           "file " +
           std::to_string(state.file) +
           "\n"
           "size " +
           std::to_string(state.size) +
           "\n"
           "modified " +
           Time(state.modifiedSeconds, state.modifiedNanoseconds) +
           "\n"
           "changed " +
           Time(stamp.changedSeconds, stamp.changedNanoseconds) +
           "\n"
           "part " +
           Escaped(selection.part) +
           "\n"
           "layer " +
           Escaped(selection.layer) +
           "\n"
           "view " +
           Escaped(selection.view) +
           "\n"
           "channels " +
           Escaped(JoinedChannels(selection.channels)) +
           "\n"
           "float " +
           (selection.fullFloat ? "1" : "0") + "\n";
}

}  // namespace quorvel
