/*
 * Copies a text with its control bytes written out as backslash escapes. EscapeControlBytes goes
 * through it once, left to right, and each turn of its loop takes one byte or one whole UTF-8
 * character, as measured by Utf8Length, so that a byte like 0x9b inside a longer character is not
 * mistaken for a control. Nothing is kept between calls.
 */
#include "os/PrintableText.h"

#ifdef _WIN32
#include "os/WindowsApi.h"
#endif

namespace quorvel {

namespace {

// The length of the UTF-8 character at text[at], or 0 where the bytes there are not one.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned minimum;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, minimum = 0x10000;
    } else {
        return 0;
    }
    // A character cut short by the end of the text counts as none, which also keeps the loop below
    // inside the view.
    if (at + length > text.size()) return 0;
    // Keeps the lead's payload bits: the mask is 0x1f for two bytes, 0x0f for three, 0x07 for
    // four.
    unsigned code = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3f);
    }
    // Refuses what the lead byte alone lets through: overlong forms (E0 80 80 decodes to 0, below
    // 0x800), surrogates and codes past U+10FFFF.
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

bool HighBytesMayBeControls() {
#ifdef _WIN32
    return GetACP() == CP_UTF8;
#else
    return true;
#endif
}

void AppendEscaped(std::string& out, unsigned char byte) {
    static constexpr char kNamed[] = "abtnvfr";  // 0x07 to 0x0d
    static constexpr char kHex[] = "0123456789abcdef";
    out += '\\';
    if (byte >= 0x07 && byte <= 0x0d) {
        out += kNamed[byte - 0x07];
    } else {
        out += 'x';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
}

}  // namespace

std::string EscapeControlBytes(std::string_view text, LineBreaks lineBreaks) {
    const bool highBytes = HighBytesMayBeControls();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            if (byte == '\n' && lineBreaks == LineBreaks::Kept)
                out += '\n';
            else
                AppendEscaped(out, byte);
            ++i;
        } else if (byte < 0x80 || !highBytes) {
            out += text[i++];
        } else if (const std::size_t length = Utf8Length(text, i); length > 0) {
            // U+0080 to U+009F are the C1 controls; every other character stays whole.
            const bool control = byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
            // Moves i past the whole character; U+009B, stored as C2 9B, comes out as \xc2\x9b.
            for (std::size_t end = i + length; i < end; ++i) {
                if (control)
                    AppendEscaped(out, static_cast<unsigned char>(text[i]));
                else
                    out += text[i];
            }
        } else {
            // A byte of no UTF-8 character: a C1 control for a terminal of 8-bit characters.
            if (byte < 0xa0)
                AppendEscaped(out, byte);
            else
                out += text[i];
            ++i;
        }
    }
    return out;
}

}  // namespace quorvel
