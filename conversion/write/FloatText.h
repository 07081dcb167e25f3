// The text of a full-float sample: "%f" of the float widened to double, without printf.
#pragma once

#include "conversion/HalfTables.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel {

// The most PutFloatText() writes (the text of -FLT_MAX is 47 characters), with the 16 bytes a
// copy from the half table may touch.
constexpr std::size_t kFloatTextRoom = 48;

// PutFloatText() below without its half table: every float formatted.
char* PutComputedFloatText(float v, char* out);

// Puts "%f" of `v` widened to double at `out` and returns its end: sign, integer digits, a point,
// six digits rounded to nearest with ties to even as printf rounds the exact value, "nan", "inf"
// and their negatives; the "C" rules whatever the process locale. `out` needs kFloatTextRoom
// bytes. With `halves` (HalfTextTable()), a float that is exactly a normal half or a zero is
// copied from it (inline, so that a half image read as floats costs little more than its halves).
inline char* PutFloatText(float v, char* out, const SampleText* halves = nullptr) {
    std::uint16_t bits;
    if (halves && HalfBitsOf(v, bits)) {
        std::memcpy(out, &halves[bits], sizeof(SampleText));
        return out + halves[bits].length;
    }
    return PutComputedFloatText(v, out);
}

}  // namespace quorvel
