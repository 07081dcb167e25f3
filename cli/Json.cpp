#include "cli/Json.h"

#include <cstdint>

namespace quorvel {

namespace {

// A byte that is not UTF-8 stands in the string as U+10FF00 + byte (0x80 to 0xFF, so U+10FF80 to
// U+10FFFF), which JsonLine then writes as \udcXX.
void AppendStandIn(std::string& out, unsigned char byte) {
    const std::uint32_t code = 0x10FF00u + byte;
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
}

// The length of the well-formed UTF-8 sequence at `at` and its code point, or 0.
std::size_t SequenceAt(const std::string& text, std::size_t at, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

nlohmann::ordered_json JsonName(const std::string& raw) {
    std::string text;
    for (std::size_t at = 0; at < raw.size();) {
        std::uint32_t code = 0;
        const std::size_t length = SequenceAt(raw, at, code);
        if (length == 0 || code >= 0x10FF80) {
            for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i)
                AppendStandIn(text, static_cast<unsigned char>(raw[at + i]));
            at += length == 0 ? 1 : length;
        } else {
            text.append(raw, at, length);
            at += length;
        }
    }
    return text;
}

std::string JsonLine(const nlohmann::ordered_json& value) {
    const std::string dumped = value.dump(-1, ' ', true);
    // The stand-ins U+10FF80 to U+10FFFF are dumped as \udbff\udf80 to \udbff\udfff.
    std::string out;
    out.reserve(dumped.size());
    for (std::size_t at = 0; at < dumped.size();) {
        if (dumped[at] != '\\') {
            out += dumped[at++];
        } else if (dumped.compare(at, 10, "\\udbff\\udf") == 0 && at + 12 <= dumped.size() &&
                   std::string("89abcdef").find(dumped[at + 10]) != std::string::npos) {
            out += "\\udc";
            out.append(dumped, at + 10, 2);
            at += 12;
        } else {  // another escape, taken whole so that an escaped backslash is not read as one
            out.append(dumped, at, 2);
            at += 2;
        }
    }
    return out;
}

}  // namespace quorvel
