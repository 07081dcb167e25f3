// Text that is safe to show: names and the library's words on a terminal, in a log or in a
// message box, where a control byte would move the cursor, clear the screen, ring the bell or
// start an escape sequence.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

enum class LineBreaks {
    Escaped,  // one line: an LF is escaped too (a name, a line of its own)
    Kept,     // a text of several lines: LF stays the break between them
};

// `text` with every control byte written out as bash's $'...' and Python read it back: \a \b
// \t \n \v \f \r by their names, any other as \x and two lower-case hex digits (ESC is \x1b,
// DEL \x7f). The controls are C0 (0x00 to 0x1f), DEL, and C1: the UTF-8 characters U+0080 to
// U+009F (C2 80 to C2 9F, escaped byte by byte) and, where the text is not UTF-8 there, bytes
// 0x80 to 0x9f, which an 8-bit terminal takes for controls. On Windows, whose narrow texts are
// in the ANSI code page, bytes 0x80 to 0x9f are characters (or parts of them) unless that code
// page is UTF-8. A backslash is left as it is, so that a Windows path reads as it did: a text
// without a control byte comes back byte for byte unchanged.
std::string EscapeControlBytes(std::string_view text, LineBreaks lineBreaks = LineBreaks::Escaped);

}  // namespace quorvel
