// Undoing the PIZ compression of one scan-line chunk: the range table, the Huffman code, the
// wavelet, back to the samples as the file stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// The image library's PIZ decoder clears tables of three quarters of a megabyte for every chunk,
// reads its Huffman code a byte and a table lookup at a time, and lists every code longer than
// 14 bits behind a pointer of its own. This one keeps its tables from chunk to chunk, reads the
// code 64 bits at a time through a table that fits the first-level cache, and finds the longer
// codes from their lengths alone, as the code's canonical order allows. The samples are those the
// library gives for every chunk it decodes.
//
// It is stricter than the library on damaged data: it takes a code table only when no code is a
// prefix of another, and a chunk only when its Huffman code ends exactly where its length says.
// A chunk refused here is one the caller leaves to another reader.
class PizChunkDecoder {
public:
    // One channel of the chunk: its samples per line, and 1 for a half sample or 2 for a float
    // or unsigned one (the number of 16-bit words in a sample).
    struct Channel {
        std::size_t width;
        std::size_t words;
    };

    // Decodes `packed`, the PIZ data of a chunk of `lines` scan lines holding `channels` (in the
    // order of the file's channel list, none subsampled), into `out`: line by line, each line's
    // channels one after the other, each sample little-endian, `size` bytes in all. False when
    // the data is damaged; `out` is then left in no particular state.
    bool Decode(const std::uint8_t* packed, std::size_t packedSize, std::span<const Channel> channels,
                std::size_t lines, std::uint8_t* out, std::size_t size);

private:
    bool DecodeHuffman(const std::uint8_t* data, std::size_t size, std::uint16_t* out, std::size_t count);
    bool ReadCodeTable(const std::uint8_t*& data, const std::uint8_t* end, std::uint32_t first, std::uint32_t last);

    std::vector<std::uint16_t> m_words;  // the chunk's samples, channel after channel
    std::vector<std::uint16_t> m_lut;    // the range table: a stored value to the sample it stands for
    std::size_t m_lutUsed = 0;           // entries of m_lut not zero, at most

    // The Huffman code of the chunk: for each length, how many codes have it, the numerically
    // lowest of them, and where their symbols start in m_symbols (in the order of their values).
    std::uint32_t m_count[64] = {};
    std::uint64_t m_base[64] = {};
    std::uint32_t m_offset[64] = {};
    std::vector<std::uint32_t> m_symbols;
    std::vector<std::uint32_t> m_codes;    // (symbol << 6) | length, for every symbol with a code
    std::vector<std::uint32_t> m_table;    // the first kTableBits bits of the input to (symbol << 6) | length
    std::uint32_t m_longLengths[64] = {};  // the lengths above kTableBits that have codes, shortest first
    int m_longCount = 0;
};

}  // namespace quorvel
