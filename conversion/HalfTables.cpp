#include "conversion/HalfTables.h"

#include <half.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace quorvel {

float WidenHalf(std::uint16_t bits) {
    // The table rather than half's conversion operator: with F16C enabled that operator uses
    // the hardware instruction, which quiets signalling NaNs and so changes their bits.
    return imath_half_to_float_table[bits].f;
}

const std::array<SampleText, 65536>& HalfTextTable() {
    static const auto table = [] {
        auto built = std::make_unique<std::array<SampleText, 65536>>();
        for (std::uint32_t bits = 0; bits < 65536; ++bits) {
            SampleText& entry = (*built)[bits];
            std::memset(&entry, 0, sizeof entry);
            const double value = WidenHalf(static_cast<std::uint16_t>(bits));
            // to_chars follows printf's "%f" in the "C" locale exactly, but is never localised.
            const auto result = std::to_chars(entry.text, entry.text + sizeof entry.text, value,
                                              std::chars_format::fixed, 6);
            entry.length = static_cast<std::uint8_t>(result.ptr - entry.text);
        }
        return built;
    }();
    return *table;
}

const std::array<std::array<std::uint8_t, 4>, 65536>& HalfLittleEndianTable() {
    static const auto table = [] {
        auto built = std::make_unique<std::array<std::array<std::uint8_t, 4>, 65536>>();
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
