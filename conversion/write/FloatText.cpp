#include "conversion/write/FloatText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvel {

namespace {

// "00" to "99".
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void PutSixDigits(std::uint32_t n, char* out) {
    std::memcpy(out, kDigitPairs + 2 * (n / 10000), 2);
    std::memcpy(out + 2, kDigitPairs + 2 * (n / 100 % 100), 2);
    std::memcpy(out + 4, kDigitPairs + 2 * (n % 100), 2);
}

}  // namespace

// A finite float is an integer of at most 24 bits times 2^e, e from −149 to 104. Up to 2^64
// (e ≤ 40) its integer part fits 64 bits, and for 2^-44 ≤ 2^e < 1 its fraction, an integer of at
// most 44 bits over 2^-e, times 10^6 still fits: rounding it to millionths is then one division
// by a power of two with its remainder. Below 2^-44 the whole value is under 2^-21 < 5 × 10^-7
// and prints as zero. Only above 2^64 does the general formatter run.
char* PutComputedFloatText(float v, char* out) {
    std::uint32_t word;
    std::memcpy(&word, &v, sizeof word);
    const unsigned biased = (word >> 23) & 0xff;
    const std::uint32_t fraction = word & 0x7fffff;
    if (word >> 31) *out++ = '-';
    if (biased == 0xff) {
        std::memcpy(out, fraction != 0 ? "nan" : "inf", 3);
        return out + 3;
    }
    const std::uint64_t significand = biased == 0 ? fraction : fraction | 0x800000;
    const int exponent = (biased == 0 ? 1 : static_cast<int>(biased)) - 150;  // value = significand × 2^exponent
    if (exponent > 40)
        return std::to_chars(out, out + kFloatTextRoom - 1, std::fabs(static_cast<double>(v)), std::chars_format::fixed,
                             6)
            .ptr;
    std::uint64_t whole = 0;
    std::uint32_t millionths = 0;
    if (exponent >= 0) {
        whole = significand << exponent;
    } else if (exponent >= -44) {
        const int shift = -exponent;
        const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
        whole = significand >> shift;
        const std::uint64_t scaled = (significand & mask) * 1000000;
        millionths = static_cast<std::uint32_t>(scaled >> shift);
        const std::uint64_t rest = scaled & mask;
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (millionths & 1) != 0)) ++millionths;
        if (millionths == 1000000) {
            millionths = 0;
            ++whole;
        }
    }
    out = std::to_chars(out, out + 20, whole).ptr;
    *out++ = '.';
    PutSixDigits(millionths, out);
    return out + 6;
}

}  // namespace quorvel
