#include "conversion/read/PizChunk.h"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quorvel {

namespace {

constexpr std::size_t kValues = 1 << 16;           // the values of a 16-bit word
constexpr std::size_t kBitmapBytes = kValues / 8;  // one bit for each
constexpr std::uint32_t kSymbols = (1 << 16) + 1;  // every value, and the code for a run
constexpr int kTableBits = 12;                     // 16 KiB of table
constexpr std::uint32_t kRunCode = 1u << 31;       // marks the run code's entries in the table
constexpr int kLongestCode = 56;                   // see ReadCodeTable
constexpr std::size_t kMaxWords = INT32_MAX;       // the wavelet's offsets are ints
constexpr std::uint32_t kShortZeroRun = 59;        // lengths 59 to 62: 2 to 5 symbols without a code
constexpr std::uint32_t kLongZeroRun = 63;         // then 8 bits: 6 to 261 symbols without a code
constexpr std::uint32_t kShortestLongZeroRun = 2 + kLongZeroRun - kShortZeroRun;

std::uint32_t LittleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

std::uint64_t BigEndian64(const std::uint8_t* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
}

// The bits of the Huffman code, most significant first, 64 at a time: `bits` holds the next
// ones at its top, `held` of them from the input (the rest of the word, zeros past the end).
struct BitReader {
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::uint64_t bits = 0;
    int held = 0;

    // At least 56 bits held, or every bit the input has.
    void Refill() {
        if (end - next >= 8) {
            bits |= BigEndian64(next) >> held;
            next += (63 - held) >> 3;
            held |= 56;
            return;
        }
        while (held <= 56 && next < end) {
            bits |= std::uint64_t{*next++} << (56 - held);
            held += 8;
        }
    }
    void Drop(int count) {
        bits <<= count;
        held -= count;
    }
};

// The wavelet's two steps for values below 2^14, which keep every intermediate in 16 bits...
inline void Unlift14(std::uint16_t low, std::uint16_t high, std::uint16_t& a, std::uint16_t& b) {
    const int h = static_cast<std::int16_t>(high);
    const int ai = static_cast<std::int16_t>(low) + (h & 1) + (h >> 1);
    a = static_cast<std::uint16_t>(ai);
    b = static_cast<std::uint16_t>(ai - h);
}

// ... and for any 16-bit value, modulo 2^16.
inline void Unlift16(std::uint16_t low, std::uint16_t high, std::uint16_t& a, std::uint16_t& b) {
    constexpr int offset = 1 << 15, mask = 0xffff;
    const int m = low, d = high;
    const int bb = (m - (d >> 1)) & mask;
    a = static_cast<std::uint16_t>((d + bb - offset) & mask);
    b = static_cast<std::uint16_t>(bb);
}

#ifdef __SSE2__
// Unlift14 or Unlift16 on eight pairs of words at once. Their sums are cut to 16 bits at the end,
// so 16-bit lanes that wrap give the same words.
template <bool kFourteenBits>
inline void UnliftEight(__m128i low, __m128i high, __m128i& a, __m128i& b) {
    if constexpr (kFourteenBits) {
        a = _mm_add_epi16(_mm_add_epi16(low, _mm_and_si128(high, _mm_set1_epi16(1))), _mm_srai_epi16(high, 1));
        b = _mm_sub_epi16(a, high);
    } else {
        b = _mm_sub_epi16(low, _mm_srli_epi16(high, 1));
        a = _mm_xor_si128(_mm_add_epi16(high, b), _mm_set1_epi16(static_cast<short>(0x8000)));
    }
}

// The same within four neighbouring pairs of words: each even word the low one and the word after
// it the high one; a goes to the even word, b to the odd one.
template <bool kFourteenBits>
inline __m128i UnliftNeighbours(__m128i words) {
    const __m128i even = _mm_slli_epi32(words, 16), odd = _mm_srli_epi32(words, 16);
    __m128i a, b;
    UnliftEight<kFourteenBits>(_mm_or_si128(even, _mm_srli_epi32(even, 16)), _mm_or_si128(odd, _mm_slli_epi32(odd, 16)),
                               a, b);
    const __m128i evenWords = _mm_set1_epi32(0xffff);
    return _mm_or_si128(_mm_and_si128(a, evenWords), _mm_andnot_si128(evenWords, b));
}
#endif

// Undoes the two-dimensional wavelet of an nx × ny plane whose value (x, y) is at
// in[x × ox + y × oy], level by level from the coarsest, in place.
template <bool kFourteenBits>
void UndoWavelet(std::uint16_t* in, int nx, int ox, int ny, int oy) {
    auto unlift = [](std::uint16_t low, std::uint16_t high, std::uint16_t& a, std::uint16_t& b) {
        if constexpr (kFourteenBits)
            Unlift14(low, high, a, b);
        else
            Unlift16(low, high, a, b);
    };
    const int n = std::min(nx, ny);
    int p = 1;
    while (p <= n) p <<= 1;
    p >>= 1;
    int p2 = p;
    p >>= 1;
    for (; p >= 1; p2 = p, p >>= 1) {
        std::uint16_t* py = in;
        std::uint16_t* const ey = in + static_cast<std::ptrdiff_t>(oy) * (ny - p2);
        const std::ptrdiff_t oy1 = static_cast<std::ptrdiff_t>(oy) * p, oy2 = static_cast<std::ptrdiff_t>(oy) * p2;
        const std::ptrdiff_t ox1 = static_cast<std::ptrdiff_t>(ox) * p, ox2 = static_cast<std::ptrdiff_t>(ox) * p2;
        std::uint16_t i00, i01, i10, i11;
        for (; py <= ey; py += oy2) {
            std::uint16_t* px = py;
            std::uint16_t* const ex = py + static_cast<std::ptrdiff_t>(ox) * (nx - p2);
#ifdef __SSE2__
            // The finest level of a plane of adjacent words (three quarters of the work): four
            // squares of two by two words at a time.
            if (p == 1 && ox == 1) {
                for (; ex - px >= 6; px += 8) {
                    auto* top = reinterpret_cast<__m128i*>(px);
                    auto* bottom = reinterpret_cast<__m128i*>(px + oy1);
                    __m128i a, b;
                    UnliftEight<kFourteenBits>(_mm_loadu_si128(top), _mm_loadu_si128(bottom), a, b);
                    _mm_storeu_si128(top, UnliftNeighbours<kFourteenBits>(a));
                    _mm_storeu_si128(bottom, UnliftNeighbours<kFourteenBits>(b));
                }
            }
#endif
            for (; px <= ex; px += ox2) {
                std::uint16_t* p01 = px + ox1;
                std::uint16_t* p10 = px + oy1;
                std::uint16_t* p11 = p10 + ox1;
                unlift(*px, *p10, i00, i10);
                unlift(*p01, *p11, i01, i11);
                unlift(i00, i01, *px, *p01);
                unlift(i10, i11, *p10, *p11);
            }
            if (nx & p) {  // an odd column
                std::uint16_t* p10 = px + oy1;
                unlift(*px, *p10, i00, *p10);
                *px = i00;
            }
        }
        if (ny & p) {  // an odd line
            std::uint16_t* px = py;
            std::uint16_t* const ex = py + static_cast<std::ptrdiff_t>(ox) * (nx - p2);
            for (; px <= ex; px += ox2) {
                std::uint16_t* p01 = px + ox1;
                unlift(*px, *p01, i00, *p01);
                *px = i00;
            }
        }
    }
}

}  // namespace

// The table of code lengths after the Huffman data's header: six bits for each symbol from
// `first` to `last`, the lengths 59 to 63 standing for runs of symbols without a code. From the
// lengths alone the codes follow: the longest ones are numbered from 0, each length's in the
// order of their symbols, and each shorter length goes on from half the next number of the
// length below. That makes the code prefix-free only if no length ends on an odd number with a
// shorter code to come, and a table that breaks this is refused, as is one with a code longer
// than 56 bits (only a chunk of more than 10^11 samples needs one).
bool PizChunkDecoder::ReadCodeTable(const std::uint8_t*& data, const std::uint8_t* end, std::uint32_t first,
                                    std::uint32_t last) {
    std::uint64_t bits = 0;
    int held = 0;
    auto take = [&](int count, std::uint32_t& value) {
        while (held < count) {
            if (data == end) return false;
            bits = bits << 8 | *data++;
            held += 8;
        }
        held -= count;
        value = static_cast<std::uint32_t>(bits >> held) & ((1u << count) - 1);
        return true;
    };

    m_codes.clear();
    std::fill(std::begin(m_count), std::end(m_count), 0u);
    for (std::uint32_t symbol = first; symbol <= last; ++symbol) {
        std::uint32_t length = 0;
        if (!take(6, length)) return false;
        if (length == kLongZeroRun || length >= kShortZeroRun) {
            std::uint32_t run = length - kShortZeroRun + 2;
            if (length == kLongZeroRun) {
                if (!take(8, run)) return false;
                run += kShortestLongZeroRun;
            }
            if (symbol + run > last + 1) return false;
            symbol += run - 1;
            continue;
        }
        if (length == 0) continue;
        if (length > kLongestCode) return false;
        m_codes.push_back(symbol << 6 | length);
        ++m_count[length];
    }

    std::uint64_t next = 0;  // the lowest code of the length in hand
    bool overlaps = false;   // a longer length ended halfway through a code of this one
    std::uint32_t offset = 0;
    for (int length = kLongestCode; length > 0; --length) {
        if (m_count[length] > 0) {
            if (overlaps || next + m_count[length] > (std::uint64_t{1} << length)) return false;
        }
        m_base[length] = next;
        m_offset[length] = offset;
        offset += m_count[length];
        const std::uint64_t end = next + m_count[length];
        if (end & 1) overlaps = true;
        next = end >> 1;
    }
    m_symbols.resize(m_codes.size());
    std::uint32_t used[64] = {};
    m_table.assign(std::size_t{1} << kTableBits, 0);
    for (const std::uint32_t code : m_codes) {
        const std::uint32_t symbol = code >> 6, length = code & 63;
        const std::uint64_t value = m_base[length] + used[length];
        m_symbols[m_offset[length] + used[length]++] = symbol;
        if (length <= kTableBits) {
            const std::size_t from = static_cast<std::size_t>(value) << (kTableBits - length);
            std::fill_n(m_table.begin() + static_cast<std::ptrdiff_t>(from), std::size_t{1} << (kTableBits - length),
                        symbol == last ? code | kRunCode : code);
        }
    }
    m_longCount = 0;
    for (int length = kTableBits + 1; length <= kLongestCode; ++length)
        if (m_count[length] > 0) m_longLengths[m_longCount++] = static_cast<std::uint32_t>(length);
    return true;
}

// The Huffman data of a chunk: a header (the first and last symbol with a code, the table's
// length, the code's length in bits, four spare bytes), the code table, then the code, which
// stands for `count` words. The last symbol is the run code: 8 bits follow it, the number of
// times the word before it repeats.
bool PizChunkDecoder::DecodeHuffman(const std::uint8_t* data, std::size_t size, std::uint16_t* out, std::size_t count) {
    if (size < 20) return false;
    const std::uint32_t first = LittleEndian32(data), last = LittleEndian32(data + 4);
    const std::uint64_t codeBits = LittleEndian32(data + 12);
    if (first >= kSymbols || last >= kSymbols) return false;
    const std::uint8_t* const end = data + size;
    const std::uint8_t* code = data + 20;
    if (!ReadCodeTable(code, end, first, last)) return false;
    if ((codeBits + 7) / 8 > static_cast<std::size_t>(end - code)) return false;

    BitReader in{code, code + (codeBits + 7) / 8};
    std::uint16_t* const start = out;
    std::uint16_t* const outEnd = out + count;
    const std::uint32_t* const table = m_table.data();
    for (;;) {
        // Far from the end of the input and of the output, codes that the table holds, four to a
        // refill: every bit held is one of the code's, and there is room for each.
        while (in.end - in.next >= 8 && outEnd - out >= 4) {
            in.Refill();
            int decoded = 0;
            for (; decoded < 4; ++decoded) {
                const std::uint32_t entry = table[in.bits >> (64 - kTableBits)];
                if (entry - 1 >= kRunCode - 1) break;  // 0: a longer code; marked: the run code
                in.Drop(static_cast<int>(entry & 63));
                *out++ = static_cast<std::uint16_t>(entry >> 6);
            }
            if (decoded < 4) break;
        }

        // Then one code, whatever it is, with every check.
        const std::uint64_t bitsLeft = codeBits - (8 * static_cast<std::uint64_t>(in.next - code) -
                                                   static_cast<std::uint64_t>(in.held));
        if (bitsLeft == 0) break;
        if (out == outEnd) return false;  // code left over
        in.Refill();
        std::uint32_t entry = table[in.bits >> (64 - kTableBits)] & ~kRunCode;
        if (entry == 0) {  // longer than the table's bits
            for (int i = 0; i < m_longCount; ++i) {
                const std::uint32_t length = m_longLengths[i];
                const std::uint64_t prefix = in.bits >> (64 - length);
                if (prefix < m_base[length]) continue;
                const std::uint64_t rank = prefix - m_base[length];
                if (rank >= m_count[length]) return false;
                entry = m_symbols[m_offset[length] + rank] << 6 | length;
                break;
            }
            if (entry == 0) return false;
        }
        const std::uint32_t length = entry & 63, symbol = entry >> 6;
        if (length > bitsLeft) return false;
        in.Drop(static_cast<int>(length));
        if (symbol == last) {  // the run code
            if (bitsLeft - length < 8) return false;
            in.Refill();
            const std::size_t run = in.bits >> 56;
            in.Drop(8);
            if (out == start || run > static_cast<std::size_t>(outEnd - out)) return false;
            std::fill_n(out, run, out[-1]);
            out += run;
        } else {
            *out++ = static_cast<std::uint16_t>(symbol);
        }
    }
    return out == outEnd;
}

// A PIZ chunk: the range of the bitmap's bytes that are stored (two 16-bit numbers) and those
// bytes, whose set bits are the sample values the chunk holds (0 always among them), numbered in
// order; the length of the Huffman data and the data, which gives each sample's number after a
// wavelet transform of each channel's plane of them.
bool PizChunkDecoder::Decode(const std::uint8_t* packed, std::size_t packedSize, std::span<const Channel> channels,
                             std::size_t lines, std::uint8_t* out, std::size_t size) {
    if (lines == 0) return false;
    std::size_t words = 0;
    for (const Channel& channel : channels) {
        if (channel.width == 0 || channel.words == 0 || channel.width > kMaxWords / channel.words / lines) return false;
        words += channel.width * lines * channel.words;
    }
    if (size % 2 != 0 || words != size / 2 || words > kMaxWords) return false;

    if (packedSize < 4) return false;
    const std::size_t firstByte = std::size_t{packed[0]} | std::size_t{packed[1]} << 8;
    const std::size_t lastByte = std::size_t{packed[2]} | std::size_t{packed[3]} << 8;
    if (lastByte >= kBitmapBytes) return false;
    std::size_t at = 4;
    std::uint8_t bitmap[kBitmapBytes] = {};
    if (firstByte <= lastByte) {
        const std::size_t count = lastByte - firstByte + 1;
        if (packedSize - at < count) return false;
        std::memcpy(bitmap + firstByte, packed + at, count);
        at += count;
    }
    // The range table: value k stands for the k-th value present; those past the last, for 0.
    if (m_lut.size() != kValues) m_lut.assign(kValues, 0);
    std::size_t present = 0;
    m_lut[present++] = 0;
    bitmap[0] &= 0xfe;
    for (std::size_t byte = firstByte; byte <= lastByte; ++byte)
        for (unsigned bits = bitmap[byte]; bits != 0; bits &= bits - 1)
            m_lut[present++] = static_cast<std::uint16_t>(byte * 8 + static_cast<std::size_t>(__builtin_ctz(bits)));
    if (m_lutUsed > present)
        std::fill(m_lut.begin() + static_cast<std::ptrdiff_t>(present),
                  m_lut.begin() + static_cast<std::ptrdiff_t>(m_lutUsed), 0);
    m_lutUsed = present;
    const std::size_t maxValue = present - 1;

    if (packedSize - at < 4) return false;
    const std::size_t huffmanSize = LittleEndian32(packed + at);
    at += 4;
    if (packedSize - at < huffmanSize) return false;
    if (m_words.size() < words) m_words.resize(words);
    if (!DecodeHuffman(packed + at, huffmanSize, m_words.data(), words)) return false;

    std::uint16_t* plane = m_words.data();
    for (const Channel& channel : channels) {
        const int nx = static_cast<int>(channel.width), ny = static_cast<int>(lines);
        const int wordsPerSample = static_cast<int>(channel.words);
        for (int j = 0; j < wordsPerSample; ++j) {
            if (maxValue < (1 << 14))
                UndoWavelet<true>(plane + j, nx, wordsPerSample, ny, wordsPerSample * nx);
            else
                UndoWavelet<false>(plane + j, nx, wordsPerSample, ny, wordsPerSample * nx);
        }
        plane += channel.width * lines * channel.words;
    }

    // Line by line, each channel's line in turn, through the range table.
    const std::uint16_t* const lut = m_lut.data();
    for (std::size_t y = 0; y < lines; ++y) {
        const std::uint16_t* in = m_words.data();
        for (const Channel& channel : channels) {
            const std::size_t lineWords = channel.width * channel.words;
            const std::uint16_t* line = in + y * lineWords;
            for (std::size_t i = 0; i < lineWords; ++i) {
                std::uint16_t value = lut[line[i]];
                if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap16(value);
                std::memcpy(out + 2 * i, &value, 2);
            }
            out += 2 * lineWords;
            in += lineWords * lines;
        }
    }
    return true;
}

}  // namespace quorvel
