#include "conversion/HalfTables.h"

#include "os/Memory.h"

#include <half.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace quorvel {

// The text "%f" gives for the half with these bits, worked out in integers: a half is an integer
// of at most 11 bits times a power of two from 2^-24 up, so its value has a finite decimal
// expansion, and rounding it to six decimals, to nearest with ties to even as printf rounds the
// exact value, is a division with its remainder. (to_chars gives the same, some 50 times slower,
// which at start-up cost more than converting a small frame.)
char* PutHalfText(std::uint16_t bits, char* out) {
    const bool negative = (bits & 0x8000) != 0;
    const unsigned exponent = (bits >> 10) & 0x1f;
    const std::uint32_t fraction = bits & 0x3ff;
    if (negative) *out++ = '-';
    if (exponent == 0x1f) {
        std::memcpy(out, fraction != 0 ? "nan" : "inf", 3);
        return out + 3;
    }
    // value = significand × 2^-shift
    const std::uint64_t significand = exponent == 0 ? fraction : fraction | 0x400;
    const int shift = exponent == 0 ? 24 : 25 - static_cast<int>(exponent);
    std::uint64_t whole = 0;
    std::uint64_t millionths = 0;
    if (shift <= 0) {
        whole = significand << -shift;
    } else {
        whole = significand >> shift;
        const std::uint64_t scaled = (significand & ((std::uint64_t{1} << shift) - 1)) * 1000000;
        millionths = scaled >> shift;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (millionths & 1) != 0)) ++millionths;
        if (millionths == 1000000) {
            millionths = 0;
            ++whole;
        }
    }
    out = std::to_chars(out, out + 5, whole).ptr;  // at most 65504
    *out++ = '.';
    // The six decimals two at a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const auto millionthsPairs = static_cast<unsigned>(millionths);
    std::memcpy(out, kPairs + 2 * (millionthsPairs / 10000), 2);
    std::memcpy(out + 2, kPairs + 2 * (millionthsPairs / 100 % 100), 2);
    std::memcpy(out + 4, kPairs + 2 * (millionthsPairs % 100), 2);
    return out + 6;
}

const std::array<SampleText, 65536>& HalfTextTable() {
    static const auto table = [] {
        // Not zeroed: every entry is set below.
        auto built = std::unique_ptr<std::array<SampleText, 65536>>(new std::array<SampleText, 65536>);
        PrepareForWriting(built.get(), sizeof *built);
        // The positive halves are worked out; each negative one is its twin after a minus sign
        // (at most 12 characters and 13, with the ';'), which halves the time this takes.
        for (std::uint32_t bits = 0; bits < 0x8000; ++bits) {
            SampleText& entry = (*built)[bits];
            std::memset(&entry, 0, sizeof entry);
            entry.length = static_cast<std::uint8_t>(PutHalfText(static_cast<std::uint16_t>(bits), entry.text) -
                                                     entry.text);
            entry.text[entry.length] = ';';
            SampleText& negative = (*built)[bits | 0x8000];
            negative.text[0] = '-';
            std::memcpy(negative.text + 1, entry.text, sizeof negative.text - 1);
            negative.length = static_cast<std::uint8_t>(entry.length + 1);
        }
        return built;
    }();
    return *table;
}

const std::array<std::array<std::uint8_t, 4>, 65536>& HalfLittleEndianTable() {
    static const auto table = [] {
        auto built = std::unique_ptr<std::array<std::array<std::uint8_t, 4>, 65536>>(
            new std::array<std::array<std::uint8_t, 4>, 65536>);
        PrepareForWriting(built.get(), sizeof *built);
        for (std::uint32_t bits = 0; bits < 65536; ++bits) {
            const std::uint32_t word = imath_half_to_float_table[bits].i;
            (*built)[bits] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                              static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
        }
        return built;
    }();
    return *table;
}

}  // namespace quorvel
