// Texts made safe to show: each control byte escaped as bash's $'...' reads it back, every other
// byte as it was.
#include "os/PrintableText.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include "os/WindowsApi.h"
#endif

namespace quorvel {
namespace {

// Windows' narrow texts are in its ANSI code page, where bytes 0x80 to 0x9f are characters
// unless that code page is UTF-8.
bool HighBytesAreCharacters() {
#ifdef _WIN32
    return GetACP() != CP_UTF8;
#else
    return false;
#endif
}

// The text bash's $'...' (and Python's b"...") makes of an escaped one: what was escaped.
std::string Unescape(const std::string& text) {
    static const std::string kNamed = "abtnvfr";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
        } else if (const auto named = kNamed.find(text[i + 1]); named != std::string::npos) {
            out += static_cast<char>(0x07 + named);
            ++i;
        } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(PrintableText, EscapesEachControlByteAndNothingElse) {
    struct Case {
        const char* what;
        std::string text;
        std::string oneLine;    // LineBreaks::Escaped
        std::string keptLines;  // LineBreaks::Kept
        bool c1 = false;        // holds bytes 0x80 to 0x9f
    };
    const Case cases[] = {
        {"plain", "shot.0001.exr", "shot.0001.exr", "shot.0001.exr"},
        {"a Windows path", "C:\\renders\\x1b\\new.exr", "C:\\renders\\x1b\\new.exr", "C:\\renders\\x1b\\new.exr"},
        {"UTF-8 kept whole", "d\xc3\xa9j\xc3\xa0 \xe6\x97\xa5 \xf0\x9f\x8e\xac \xc2\xa0",
         "d\xc3\xa9j\xc3\xa0 \xe6\x97\xa5 \xf0\x9f\x8e\xac \xc2\xa0",
         "d\xc3\xa9j\xc3\xa0 \xe6\x97\xa5 \xf0\x9f\x8e\xac \xc2\xa0"},
        {"ESC and CSI", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
        {"the named ones", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r", "\\a\\b\\t\n\\v\\f\\r"},
        {"NUL, DEL and the rest of C0", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f",
         "\\x00\\x01\\x1f\\x7f"},
        {"lines", "one\ntwo\r\n", "one\\ntwo\\r\\n", "one\ntwo\\r\n"},
        {"C1 in UTF-8",
         "a\xc2\x9b"
         "1mb\xc2\x80\xc2\x9f",
         "a\\xc2\\x9b1mb\\xc2\\x80\\xc2\\x9f", "a\\xc2\\x9b1mb\\xc2\\x80\\xc2\\x9f", true},
        {"bytes of no character", "\x9b\xa0\xff\xe6\x97 \xc2", "\\x9b\xa0\xff\xe6\\x97 \xc2",
         "\\x9b\xa0\xff\xe6\\x97 \xc2", true},
        {"overlong and surrogate", "\xc0\x9b\xed\xa0\x80", "\xc0\\x9b\xed\xa0\\x80", "\xc0\\x9b\xed\xa0\\x80", true},
    };
    for (const Case& c : cases) {
        if (c.c1 && HighBytesAreCharacters()) {
            EXPECT_EQ(EscapeControlBytes(c.text), c.text) << c.what;
            continue;
        }
        EXPECT_EQ(EscapeControlBytes(c.text), c.oneLine) << c.what;
        EXPECT_EQ(EscapeControlBytes(c.text, LineBreaks::Kept), c.keptLines) << c.what;
    }
}

// Every byte after every byte: a control never survives, and unescaped the text is what it was
// (as long as it held no backslash of its own, which is left as it is).
TEST(PrintableText, EveryPairOfBytesComesBackWhole) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            if (first == '\\' || second == '\\') continue;
            const std::string text{static_cast<char>(first), static_cast<char>(second)};
            const std::string escaped = EscapeControlBytes(text);
            ASSERT_EQ(Unescape(escaped), text) << first << " " << second;
            for (const char byte : escaped) {
                const auto value = static_cast<unsigned char>(byte);
                ASSERT_TRUE(value >= 0x20 && value != 0x7f) << first << " " << second;
            }
            if (HighBytesAreCharacters()) continue;
            for (std::size_t i = 0; i + 1 < escaped.size(); ++i) {
                ASSERT_FALSE(escaped[i] == '\xc2' && (static_cast<unsigned char>(escaped[i + 1]) & 0xe0) == 0x80)
                    << first << " " << second;
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
