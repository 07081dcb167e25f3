// Everything the exporters need to know about one half-precision sample, computed once for all
// 65,536 bit patterns: a sample is then a table look-up, never a conversion or a formatting call.
#pragma once

#include <half.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace quorvel {

// The text "%f" gives for a half widened to float and then to double: sign, integer digits, a
// point, six rounded digits (nan, -nan, inf and -inf as glibc prints them). Built with the "C"
// rules whatever the process locale. At most 13 characters, followed by a ';' (the text
// output's separator, so that a sample and its separator are one copy); stored in 16 bytes so
// that a copy can always move 16 and advance by `length`, or by `length` + 1 with the ';'.
struct SampleText {
    char text[15];
    std::uint8_t length;
};
static_assert(sizeof(SampleText) == 16);

const std::array<SampleText, 65536>& HalfTextTable();
// The same text put at `out` (13 bytes at most), without the table; returns its end. For small
// images, where building the table would take longer than formatting every sample.
char* PutHalfText(std::uint16_t bits, char* out);

// The half widened to a 32-bit float, bit for bit as the image library's own conversion table
// gives it (signalling NaNs stay signalling), as its four bytes in little-endian order.
const std::array<std::array<std::uint8_t, 4>, 65536>& HalfLittleEndianTable();

// The half widened to a 32-bit float through the image library's table. The table rather than
// half's conversion operator: with F16C enabled that operator uses the hardware instruction,
// which quiets signalling NaNs and so changes their bits.
inline float WidenHalf(std::uint16_t bits) { return imath_half_to_float_table[bits].f; }

// Whether `v` is exactly a normal half or a zero widened (exponents 2^-14 to 2^15, ten fraction
// bits); if so, puts that half's bits in `bits`.
inline bool HalfBitsOf(float v, std::uint16_t& bits) {
    std::uint32_t word;
    std::memcpy(&word, &v, sizeof word);
    const unsigned biased = (word >> 23) & 0xff;
    const std::uint32_t fraction = word & 0x7fffff;
    const bool normalHalf = biased - 113 <= 142 - 113 && (fraction & 0x1fff) == 0;
    if (!normalHalf && (word & 0x7fffffff) != 0) return false;
    bits = static_cast<std::uint16_t>((word >> 16 & 0x8000) | (normalHalf ? (biased - 112) << 10 | fraction >> 13 : 0));
    return true;
}

}  // namespace quorvel
