/*
 * Integer arithmetic that turns dialog units, point sizes and font metrics into whole pixels,
 * rounding to the nearest one.
 */
#include "dialog_framework/DialogUnits.h"

#include <cstdint>

namespace quorvel::dialog_framework {

int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const std::int64_t product = std::int64_t{a} * b;
    const std::int64_t half = (c < 0 ? -std::int64_t{c} : std::int64_t{c}) / 2;
    const bool negative = (product < 0) != (c < 0);
    // For -7 × 6 / 4 the magnitude is 42 + 2, which divides to 11, so -10.5 becomes -11.
    const std::int64_t magnitude = (product < 0 ? -product : product) + half;
    const std::int64_t quotient = magnitude / (c < 0 ? -std::int64_t{c} : std::int64_t{c});
    return static_cast<int>(negative ? -quotient : quotient);
}

BaseUnits BaseUnitsFromFontMetrics(int widthOfAllLetters, int height) {
    return {(widthOfAllLetters / 26 + 1) / 2, height};
}

}  // namespace quorvel::dialog_framework
