#include "conversion/read/ExrHeaderCheck.h"

#include "conversion/read/ExrInputStream.h"
#include "conversion/read/InputErrors.h"
#include "os/InputFile.h"

#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfPartType.h>
#include <ImfTileDescription.h>
#include <ImfVersion.h>
#include <ImfXdr.h>
#include <OpenEXRConfig.h>
#include <openexr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <tuple>
#include <vector>

namespace quorvel {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t Times(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b;
}

std::uint64_t Plus(std::uint64_t a, std::uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

// The open file, read at any offset, for the library's C core.
struct Source : CoreInput {
    std::string firstError;  // the core's first complaint: the cause, later ones follow from it
};

// Outside its strict mode the core reports a damaged attribute and reads on from wherever the
// damage left it, which is no longer the way the C++ reader will walk the header; so any
// complaint is a refusal. The one exception: a "chunkCount" attribute that differs from the
// count the data window gives, which the core, like the C++ reader, replaces by its own count.
// (Strict mode would also refuse headers that leave out attributes the C++ reader fills in.)
bool IsRefusal(const char* message) { return std::strncmp(message, "Invalid chunk count", 19) != 0; }

void KeepFirstError(exr_const_context_t context, exr_result_t, const char* message) {
    void* user = nullptr;
    if (exr_get_user_data(context, &user) != EXR_ERR_SUCCESS || !user) return;
    auto& source = *static_cast<Source*>(static_cast<CoreInput*>(user));
    if (source.firstError.empty() && message && IsRefusal(message)) source.firstError = message;
}

struct Context {
    exr_context_t handle = nullptr;
    ~Context() {
        if (handle) exr_finish(&handle);
    }
};

const char* CompressionName(exr_compression_t compression) {
    static const char* const names[] = {"no", "RLE", "ZIPS", "ZIP", "PIZ", "PXR24", "B44", "B44A", "DWAA", "DWAB"};
    const auto index = static_cast<std::size_t>(compression);
    return index < std::size(names) ? names[index] : "unknown";
}

// How many of the positions a..b are multiples of `step`, as the library counts a subsampled
// channel's samples.
std::uint64_t SampleCount(std::int64_t a, std::int64_t b, std::int64_t step) {
    auto floorDiv = [](std::int64_t n, std::int64_t d) { return n / d - ((n % d != 0) && ((n < 0) != (d < 0))); };
    const std::int64_t count = floorDiv(b, step) - floorDiv(a - 1, step);
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

// Reads the start of an OpenEXR file a byte at a time; headers are a few hundred bytes.
class HeaderReader {
public:
    explicit HeaderReader(const InputFile& file) : m_file(file), m_size(file.Size()) {}

    bool ok() const { return m_size > 0; }
    std::uint64_t Remaining() const { return m_position < m_size ? m_size - m_position : 0; }

    bool Byte(unsigned char& byte) {
        if (m_position >= m_bufferStart + m_bufferEnd || m_position < m_bufferStart) {
            const std::int64_t read = m_file.ReadAt(m_buffer, sizeof m_buffer, m_position);
            if (read <= 0) return false;
            m_bufferStart = m_position;
            m_bufferEnd = static_cast<std::uint64_t>(read);
        }
        byte = m_buffer[m_position - m_bufferStart];
        ++m_position;
        return true;
    }
    bool Int32(std::int32_t& value) {  // little-endian, as every number in the file
        std::uint32_t word = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            unsigned char byte;
            if (!Byte(byte)) return false;
            word |= std::uint32_t{byte} << shift;
        }
        value = static_cast<std::int32_t>(word);
        return true;
    }
    // A zero-terminated name of at most 255 characters, the longest the format allows.
    bool Name(std::string& name) {
        name.clear();
        for (unsigned char byte; Byte(byte);) {
            if (byte == 0) return true;
            if (name.size() == 255) return false;
            name += static_cast<char>(byte);
        }
        return false;
    }
    bool Skip(std::uint64_t count) {
        if (count > Remaining()) return false;
        m_position += count;
        return true;
    }

private:
    const InputFile& m_file;
    std::uint64_t m_size;
    std::uint64_t m_position = 0;
    unsigned char m_buffer[4096];
    std::uint64_t m_bufferStart = 0;
    std::uint64_t m_bufferEnd = 0;
};

constexpr bool kValuesReadByContents = OPENEXR_VERSION_MAJOR < 3 ||
                                       (OPENEXR_VERSION_MAJOR == 3 && OPENEXR_VERSION_MINOR < 2);

// How many bytes OpenEXR 3.1's reader takes from the file for a value of a fixed-size type,
// whatever length the file claims for it; 0 for the other types.
std::uint64_t FixedValueSize(const std::string& type) {
    static const std::pair<const char*, std::uint64_t> sizes[] = {
        {"box2i", 16},
        {"box2f", 16},
        {"chromaticities", 32},
        {"compression", 1},
        {"deepImageState", 1},
        {"double", 8},
        {"envmap", 1},
        {"float", 4},
        {"int", 4},
        {"keycode", 28},
        {"lineOrder", 1},
        {"m33f", 36},
        {"m33d", 72},
        {"m44f", 64},
        {"m44d", 128},
        {"rational", 8},
        {"tiledesc", 9},
        {"timecode", 8},
        {"v2i", 8},
        {"v2f", 8},
        {"v2d", 16},
        {"v3i", 12},
        {"v3f", 12},
        {"v3d", 24},
    };
    for (const auto& [name, size] : sizes)
        if (type == name) return size;
    return 0;
}

// OpenEXR's C++ reader makes room for a header attribute's value from the length that the file
// claims for it, and for some types fills that room, before it reads a byte of the value: a
// damaged string, float-vector, string-vector or preview attribute claiming 2 GiB makes the
// RgbaInputFile constructor zero 2 GiB and then crawl through the file a byte at a time for some
// ten seconds before it meets the end of the file. The library's C core refuses most such values
// when it reads the header first (CheckHeader), but not all: it accepts a preview whose pixels
// run past the end of the file (the fuzzer found one claiming 2 GiB, which the C++ reader then
// allocates), and up to OpenEXR 3.1 the C++ reader takes four bytes more for an ID manifest than
// the core, and walks whatever follows differently. So every header is walked here as well,
// exactly as the C++ reader will walk it, and refused if a value runs past the end of the file.
//
// The walk takes from the file exactly what the library's reader takes. Up to OpenEXR 3.1 that is
// not always the claimed length: fixed-size values and the channel list are read by their
// contents (the fuzzer found a channel list whose claimed length hid a 2 GiB string behind it),
// and an ID manifest takes four bytes more than it claims, out of the next attribute's name.
// From 3.2 on the library reads every value by its claimed length, as the core does, and the
// walk is not needed. Anything the library itself
// refuses (a bad type, a negative length, a mismatched preview) ends the walk and is left to the
// library's own checks and words, as is whether this is an OpenEXR file at all.
//
// Returns why the file is refused, or nothing.
std::string FindOverlongAttribute(const InputFile& file) {
    const char* path = file.path().c_str();
    HeaderReader in(file);
    std::int32_t magic = 0, version = 0;
    if (!in.ok() || !in.Int32(magic) || magic != 20000630 || !in.Int32(version)) return {};
    const bool multiPart = (version & 0x1000) != 0;
    std::string name, type;
    auto refuse = [&](std::uint64_t claimed) {
        return CannotRead(path, "its header attribute " + Quoted(name) + " claims " + std::to_string(claimed) +
                                    " bytes, but the file ends " + std::to_string(in.Remaining()) + " bytes later");
    };
    for (;;) {
        int attributes = 0;
        for (;; ++attributes) {
            if (!in.Name(name)) return {};
            if (name.empty()) break;  // the end of this header
            std::int32_t size = 0;
            if (!in.Name(type) || !in.Int32(size) || size < 0) return {};
            const auto claimed = static_cast<std::uint64_t>(size);
            if (const std::uint64_t fixed = FixedValueSize(type); fixed > 0) {
                if (!in.Skip(fixed)) return {};
            } else if (type == "chlist") {
                // Channels until an empty name: the name, then type, linearity, three reserved
                // bytes and the two sampling rates.
                for (std::string channel;;) {
                    if (!in.Name(channel)) return {};
                    if (channel.empty()) break;
                    if (!in.Skip(16)) return {};
                }
            } else if (type == "stringvector") {
                // Each string's length comes first and is bounded by what is left of the value.
                for (std::uint64_t read = 0; read < claimed;) {
                    std::int32_t length = 0;
                    if (!in.Int32(length)) return {};
                    read += 4;
                    if (length < 0 || static_cast<std::uint64_t>(length) > claimed - read) return {};
                    if (static_cast<std::uint64_t>(length) > in.Remaining())
                        return refuse(static_cast<std::uint64_t>(length));
                    if (!in.Skip(static_cast<std::uint64_t>(length))) return {};
                    read += static_cast<std::uint64_t>(length);
                }
            } else if (type == "preview") {
                std::int32_t previewWidth = 0, previewHeight = 0;
                if (!in.Int32(previewWidth) || !in.Int32(previewHeight) || previewWidth < 0 || previewHeight < 0)
                    return {};
                const std::uint64_t pixels = 4 * static_cast<std::uint64_t>(previewWidth) *
                                             static_cast<std::uint64_t>(previewHeight);
                if (pixels + 8 != claimed) return {};
                if (pixels > in.Remaining()) return refuse(claimed);
                if (!in.Skip(pixels)) return {};
            } else if (type == "idmanifest") {
                // An 8-byte uncompressed size, then the claimed length less four.
                if (claimed < 4 || !in.Skip(8)) return {};
                if (claimed - 4 > in.Remaining()) return refuse(claimed);
                if (!in.Skip(claimed - 4)) return {};
            } else {
                // Strings, float vectors and types the library does not know: the claimed length,
                // float vectors rounded down to whole floats.
                const std::uint64_t taken = type == "floatvector" ? claimed / 4 * 4 : claimed;
                if (taken > in.Remaining()) return refuse(claimed);
                if (!in.Skip(taken)) return {};
            }
        }
        // A multi-part file's headers end with an empty one.
        if (!multiPart || attributes == 0) return {};
    }
}

const char* StorageName(exr_storage_t storage) {
    switch (storage) {
    case EXR_STORAGE_SCANLINE: return "scanlineimage";
    case EXR_STORAGE_TILED: return "tiledimage";
    case EXR_STORAGE_DEEP_SCANLINE: return "deepscanline";
    case EXR_STORAGE_DEEP_TILED: return "deeptile";
    default: return "";
    }
}

using ChannelKey = std::tuple<std::string, int, int, int>;  // name, type, x and y sampling

// What of the C++ reader's headers differs from the C core's: the first of "data window",
// "compression", "type", "tiles" or "channels" that differs in some part, "parts" for a different
// count of parts; empty when they agree. The two readers can read the same bytes two ways: the
// core reads a channel list by its claimed length and the C++ reader by its contents, so a claimed
// length one byte short makes the core take the list's last byte for the end of the header (and
// the attributes it then lacks for the defaults: 64 x 64 pixels, ZIP) while the C++ reader goes
// on to the real data window. Every bound CheckHeader puts on the core's header then holds for
// the header the C++ reader will allocate from, since it is the same header.
//
// The C++ reader's headers are read here as it reads them, with its own Header::readFrom; the
// caller has walked them first (FindOverlongAttribute), so that no value read here runs past the
// end of the file and no claim can make it allocate more than the file's size.
std::string DifferenceOfViews(const InputFile& file, exr_context_t core, int parts, std::string& cppError) {
    std::vector<Imf::Header> headers;
    int version = 0;
    try {
        InputFileStream in(file);
        int magic = 0;
        Imf::Xdr::read<Imf::StreamIO>(in, magic);
        Imf::Xdr::read<Imf::StreamIO>(in, version);
        // Not an OpenEXR file, or one of a version the C++ reader refuses in its own words.
        if (!Imf::isImfMagic(reinterpret_cast<const char*>(&magic)) || Imf::getVersion(version) != Imf::EXR_VERSION ||
            !Imf::supportsFlags(Imf::getFlags(version)))
            return {};
        if (Imf::isMultiPart(version)) {
            // At most one header more than the core found is read: then they differ anyway.
            while (static_cast<int>(headers.size()) <= parts) {
                Imf::Header header;
                header.readFrom(in, version);
                if (header.readsNothing()) break;
                headers.push_back(std::move(header));
            }
        } else {
            headers.emplace_back();
            headers.back().readFrom(in, version);
        }
    } catch (const std::exception& error) {
        cppError = error.what();
        return "header";
    }
    if (static_cast<int>(headers.size()) != parts) return "parts";

    for (int part = 0; part < parts; ++part) {
        const Imf::Header& header = headers[static_cast<std::size_t>(part)];
        exr_attr_box2i_t window{};
        exr_compression_t compression{};
        exr_storage_t storage{};
        const exr_attr_chlist_t* channels = nullptr;
        if (exr_get_data_window(core, part, &window) != EXR_ERR_SUCCESS ||
            exr_get_compression(core, part, &compression) != EXR_ERR_SUCCESS ||
            exr_get_storage(core, part, &storage) != EXR_ERR_SUCCESS ||
            exr_get_channels(core, part, &channels) != EXR_ERR_SUCCESS || !channels)
            return "header";

        const Imath::Box2i& cppWindow = header.dataWindow();
        if (cppWindow.min.x != window.min.x || cppWindow.min.y != window.min.y || cppWindow.max.x != window.max.x ||
            cppWindow.max.y != window.max.y)
            return "data window";
        if (static_cast<int>(header.compression()) != static_cast<int>(compression)) return "compression";

        // The C++ reader takes a single-part image's kind from the version field, and the type
        // attribute only for deep data or in a multi-part file.
        std::string type;
        if (!Imf::isMultiPart(version) && !Imf::isNonImage(version))
            type = Imf::isTiled(version) ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE;
        else if (header.hasType())
            type = header.type();
        if (type != StorageName(storage)) return "type";

        if (storage == EXR_STORAGE_TILED || storage == EXR_STORAGE_DEEP_TILED) {
            std::uint32_t tileWidth = 0, tileHeight = 0;
            exr_tile_level_mode_t levels{};
            exr_tile_round_mode_t rounding{};
            if (!header.hasTileDescription() ||
                exr_get_tile_descriptor(core, part, &tileWidth, &tileHeight, &levels, &rounding) != EXR_ERR_SUCCESS)
                return "tiles";
            const Imf::TileDescription& tiles = header.tileDescription();
            if (tiles.xSize != tileWidth || tiles.ySize != tileHeight || static_cast<int>(tiles.mode) != levels ||
                static_cast<int>(tiles.roundingMode) != rounding)
                return "tiles";
        }

        std::vector<ChannelKey> cppChannels, coreChannels;
        for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel)
            cppChannels.emplace_back(channel.name(), static_cast<int>(channel.channel().type),
                                     channel.channel().xSampling, channel.channel().ySampling);
        for (int c = 0; c < channels->num_channels; ++c) {
            const exr_attr_chlist_entry_t& channel = channels->entries[c];
            coreChannels.emplace_back(std::string(channel.name.str, static_cast<std::size_t>(channel.name.length)),
                                      static_cast<int>(channel.pixel_type), channel.x_sampling, channel.y_sampling);
        }
        std::sort(cppChannels.begin(), cppChannels.end());
        std::sort(coreChannels.begin(), coreChannels.end());
        if (cppChannels != coreChannels) return "channels";
    }
    return {};
}

// Why the sample-count tables of a deep scan-line part cannot be what the reader takes them for,
// or nothing. OpenEXR 3.1's C++ reader decompresses each chunk's table into a buffer of one count
// per pixel of the chunk without checking that the table filled it, and then reads the counts:
// a table that decodes short leaves counts as the memory held them, and the reader's verdict
// (which of its complaints, or none) changes with the allocator's fill. So every table is decoded
// here first, with the core, which checks that it decodes to exactly one count per pixel, and the
// counts must add up to the samples the chunk's header says it holds. Each table is bounded by
// the check before this one, so the work is small beside the read itself.
std::string DamagedSampleCounts(exr_context_t core, int part, std::int64_t minY, std::uint64_t height,
                                std::uint64_t bytesPerSample) {
    std::int32_t lines = 0;
    if (exr_get_scanlines_per_chunk(core, part, &lines) != EXR_ERR_SUCCESS || lines < 1)
        return "its chunks are damaged";
    for (std::uint64_t row = 0; row < height; row += static_cast<std::uint64_t>(lines)) {
        const auto y = static_cast<int>(minY + static_cast<std::int64_t>(row));
        const std::string where = "the chunk of line " + std::to_string(y);
        exr_chunk_info_t chunk{};
        if (exr_read_scanline_chunk_info(core, part, y, &chunk) != EXR_ERR_SUCCESS) return where + " is damaged";
        exr_decode_pipeline_t decoder{};  // all zero, as the library's initializer makes it
        exr_result_t result = exr_decoding_initialize(core, part, &chunk, &decoder);
        if (result == EXR_ERR_SUCCESS) {
            decoder.decode_flags |= EXR_DECODE_SAMPLE_DATA_ONLY;
            result = exr_decoding_choose_default_routines(core, part, &decoder);
        }
        if (result == EXR_ERR_SUCCESS) result = exr_decoding_run(core, part, &decoder);
        // The table as stored: for each pixel, the samples up to and including its own.
        std::uint64_t samples = 0;
        bool ordered = true;
        const bool decoded = result == EXR_ERR_SUCCESS && decoder.sample_count_table != nullptr;
        if (decoded) {
            const std::uint64_t pixels = static_cast<std::uint64_t>(chunk.width) *
                                         static_cast<std::uint64_t>(chunk.height);
            std::int32_t previous = 0;
            for (std::uint64_t i = 0; i < pixels && ordered; ++i) {
                ordered = decoder.sample_count_table[i] >= previous;
                previous = decoder.sample_count_table[i];
            }
            samples = static_cast<std::uint64_t>(previous);
        }
        exr_decoding_destroy(core, &decoder);
        if (!decoded || !ordered) return "the sample counts of " + where + " are damaged";
        if (Times(samples, bytesPerSample) != chunk.unpacked_size)
            return "the sample counts of " + where + " claim " + std::to_string(Times(samples, bytesPerSample)) +
                   " bytes of samples, but its header " + std::to_string(chunk.unpacked_size);
    }
    return {};
}

// What one part's header claims, as the checks below need it.
struct PartClaims {
    exr_storage_t storage{};
    exr_attr_box2i_t window{};
    exr_compression_t compression{};
    bool tiled = false;
    bool deep = false;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t bytesPerPixel = 0;     // all channels, as if none were subsampled
    std::uint64_t sampleBytes = 0;       // of the full-size level, subsampling counted
    std::uint64_t firstLevelChunks = 0;  // the chunks of the full-size level
    std::uint64_t chunkPixels = 0;       // the pixels of one whole chunk, as the reader sizes its buffers
    std::uint32_t tileWidth = 0;
    std::uint32_t tileHeight = 0;

    std::uint64_t ChunkBytes() const { return Times(chunkPixels, bytesPerPixel); }
};

// Reads part `part`'s claims; false when the core cannot tell them.
bool ReadPartClaims(exr_context_t core, int part, PartClaims& claims) {
    const exr_attr_chlist_t* channels = nullptr;
    if (exr_get_storage(core, part, &claims.storage) != EXR_ERR_SUCCESS ||
        exr_get_data_window(core, part, &claims.window) != EXR_ERR_SUCCESS ||
        exr_get_compression(core, part, &claims.compression) != EXR_ERR_SUCCESS ||
        exr_get_channels(core, part, &channels) != EXR_ERR_SUCCESS || !channels)
        return false;
    const exr_attr_box2i_t& window = claims.window;
    claims.tiled = claims.storage == EXR_STORAGE_TILED || claims.storage == EXR_STORAGE_DEEP_TILED;
    claims.deep = claims.storage == EXR_STORAGE_DEEP_SCANLINE || claims.storage == EXR_STORAGE_DEEP_TILED;
    claims.width = static_cast<std::uint64_t>(std::int64_t{window.max.x} - window.min.x + 1);
    claims.height = static_cast<std::uint64_t>(std::int64_t{window.max.y} - window.min.y + 1);
    for (int c = 0; c < channels->num_channels; ++c) {
        const exr_attr_chlist_entry_t& channel = channels->entries[c];
        const std::uint64_t size = channel.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
        claims.bytesPerPixel += size;
        if (channel.x_sampling < 1 || channel.y_sampling < 1) return false;
        claims.sampleBytes = Plus(claims.sampleBytes,
                                  Times(size, Times(SampleCount(window.min.x, window.max.x, channel.x_sampling),
                                                    SampleCount(window.min.y, window.max.y, channel.y_sampling))));
    }
    if (claims.tiled) {
        exr_tile_level_mode_t levels{};
        exr_tile_round_mode_t rounding{};
        if (exr_get_tile_descriptor(core, part, &claims.tileWidth, &claims.tileHeight, &levels, &rounding) !=
                EXR_ERR_SUCCESS ||
            claims.tileWidth == 0 || claims.tileHeight == 0)
            return false;
        claims.firstLevelChunks = ((claims.width + claims.tileWidth - 1) / claims.tileWidth) *
                                  ((claims.height + claims.tileHeight - 1) / claims.tileHeight);
        claims.chunkPixels = std::uint64_t{claims.tileWidth} * claims.tileHeight;
    } else {
        std::int32_t lines = 0;
        if (exr_get_scanlines_per_chunk(core, part, &lines) != EXR_ERR_SUCCESS || lines < 1) return false;
        claims.firstLevelChunks = (claims.height + static_cast<std::uint64_t>(lines) - 1) /
                                  static_cast<std::uint64_t>(lines);
        claims.chunkPixels = Times(claims.width, static_cast<std::uint64_t>(lines));
    }
    return true;
}

}  // namespace

// Why each figure is an upper bound for any chunk a writer can produce, whatever the pixels
// (the C++ writer stores a chunk raw when its compression would not be smaller, a ratio of 1):
// - RLE: a run of at most 128 equal bytes takes a count byte and the value: 64.
// - ZIPS, ZIP: deflate gives at most 258 bytes for a length code and a distance code of at
//   least one bit each, 1032 bytes per stored byte; zlib's header and checksum only add bytes.
// - PIZ: its Huffman stream repeats the previous 16-bit value up to 255 times for a run code
//   of at least one bit and an 8-bit count, at most 510 bytes per 9 bits, 454; the wavelet
//   transform keeps the size. 512 leaves room.
// - PXR24: 32-bit floats lose a byte before deflate: 1032 × 4 / 3 = 1376.
// - B44: a 4 x 4 block of half samples, 32 bytes, is stored in 14; other types raw: 32 / 14.
// - B44A: as B44, and a flat block in 3 bytes: 32 / 3.
// - DWAA, DWAB: the largest path is a run-length coded channel deflated afterwards,
//   64 × 1032 = 66048 (an all-zero 8 x 8 DCT block of float samples, 256 bytes from a deflated
//   DC value and one Huffman or deflate coded end-of-block symbol, stays below that). Twice that
//   leaves room for what this reasoning may have missed.
Expansion LargestExpansion(int compression) {
    switch (compression) {
    case EXR_COMPRESSION_NONE: return {1, 1};
    case EXR_COMPRESSION_RLE: return {64, 1};
    case EXR_COMPRESSION_ZIPS:
    case EXR_COMPRESSION_ZIP: return {1032, 1};
    case EXR_COMPRESSION_PIZ: return {512, 1};
    case EXR_COMPRESSION_PXR24: return {1032 * 4, 3};
    case EXR_COMPRESSION_B44: return {32, 14};
    case EXR_COMPRESSION_B44A: return {32, 3};
    case EXR_COMPRESSION_DWAA:
    case EXR_COMPRESSION_DWAB: return {2 * 64 * 1032, 1};
    default: return {0, 1};
    }
}

namespace {

// Why part `index` cannot hold what its header claims (see CheckHeader), given the `stored`
// bytes the file has for pixel data; empty when it can.
std::string RefusalOfPart(exr_context_t core, int index, const PartClaims& part, std::uint64_t stored) {
    // The first part's words are those of a single-part file; a later one is named.
    const std::string its = index == 0 ? "its" : "part " + std::to_string(index) + "'s";
    const Expansion expansion = LargestExpansion(part.compression);

    // 2a. A deep part's chunks each begin with a table of one 32-bit sample count per pixel
    // of the chunk, compressed like the samples, which the reader decodes and allocates for
    // before it reads a sample: the library's RGBA reader composites deep scan lines, a strip
    // of lines at a time, and makes room for the counts, then the samples, then the flattened
    // pixels. So the tables of the full-size level, 4 bytes for each of its pixels, must fit
    // in the stored bytes at the largest expansion, as the samples of a flat part must; how
    // many samples follow is known only from the tables.
    if (part.deep) {
        const std::uint64_t countBytes = Times(Times(part.width, part.height), 4);
        if (Times(countBytes, expansion.denominator) > Times(stored, expansion.numerator)) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "%s %llu x %llu deep pixels need %llu bytes of sample counts, but its %llu bytes of "
                          "pixel data decode to at most %llu in %s compression",
                          its.c_str(), static_cast<unsigned long long>(part.width),
                          static_cast<unsigned long long>(part.height), static_cast<unsigned long long>(countBytes),
                          static_cast<unsigned long long>(stored),
                          static_cast<unsigned long long>(Times(stored, expansion.numerator) / expansion.denominator),
                          CompressionName(part.compression));
            return line;
        }
        if (part.storage == EXR_STORAGE_DEEP_SCANLINE)
            if (const std::string damage = DamagedSampleCounts(core, index, part.window.min.y, part.height,
                                                               part.bytesPerPixel);
                !damage.empty()) {
                return index == 0 ? damage : "in part " + std::to_string(index) + ", " + damage;
            }
        return {};
    }

    // 2. The samples of the full-size level are decoded from the bytes after those tables
    // and chunk headers, each chunk by itself, and no chunk decodes to more than its stored
    // bytes times its compression's largest expansion (see LargestExpansion). A claim beyond
    // that is not in the file: the reader would take zeros or garbage for chunks (a zero data
    // size is an empty chunk to it) and deliver pixels the file never held.
    if (Times(part.sampleBytes, expansion.denominator) > Times(stored, expansion.numerator)) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s %llu x %llu pixels hold %llu bytes of samples, but its %llu bytes of pixel data "
                      "decode to at most %llu in %s compression",
                      its.c_str(), static_cast<unsigned long long>(part.width),
                      static_cast<unsigned long long>(part.height), static_cast<unsigned long long>(part.sampleBytes),
                      static_cast<unsigned long long>(stored),
                      static_cast<unsigned long long>(Times(stored, expansion.numerator) / expansion.denominator),
                      CompressionName(part.compression));
        return line;
    }

    // 3. The reader makes room for whole tiles, however little of a tile lies inside the
    // data window. Tiles that overhang the image and would take more than 256 MiB each are
    // refused: a tile larger than the image holds nothing more than one the size of the
    // image, so no writer needs them (tiny images in ordinary tiles, up to 4096 x 4096 of
    // four half channels, stay far below), while the reader would reserve gigabytes for a
    // 64 x 64 image.
    constexpr std::uint64_t kLargestOverhangingTile = std::uint64_t{256} << 20;
    if (part.tiled && (part.tileWidth > part.width || part.tileHeight > part.height) &&
        part.ChunkBytes() > kLargestOverhangingTile) {
        return its + " tiles of " + std::to_string(part.tileWidth) + " x " + std::to_string(part.tileHeight) +
               " pixels are far larger than its " + std::to_string(part.width) + " x " + std::to_string(part.height) +
               " pixels";
    }
    return {};
}

}  // namespace

HeaderVerdict CheckHeader(const char* path, int threads) {
    std::string error;
    const auto file = InputFile::Open(path, error);
    if (!file) return HeaderVerdict{{}, threads};  // the loader's open says why
    return CheckHeader(*file, threads);
}

HeaderVerdict CheckHeader(const InputFile& file, int threads) {
    HeaderVerdict verdict;
    verdict.threads = threads;
    const char* path = file.path().c_str();

    // Too short for the magic number: the library's own "end of file" is the clearest reason.
    if (file.Size() < 8) return verdict;
    const std::uint64_t fileSize = file.Size();
    Source source;
    source.file = &file;

    // The core's header parser refuses, among much else, every attribute whose claimed size runs
    // past the end of the file, before it makes room for the value; the C++ reader would make
    // room for up to 2 GiB and fill it first. Whatever the core refuses is refused here with its
    // words.
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    ReadThrough(init, source);
    init.error_handler_fn = KeepFirstError;
    Context context;
    if (exr_start_read(&context.handle, path, &init) != EXR_ERR_SUCCESS || !source.firstError.empty()) {
        verdict.refusal = CannotRead(path, source.firstError.empty() ? "its header is damaged" : source.firstError);
        return verdict;
    }

    // The C++ reader walks some values by their contents, not by their claimed length; its walk
    // must not meet a value that runs past the end of the file either.
    if (kValuesReadByContents)
        if (std::string refusal = FindOverlongAttribute(file); !refusal.empty()) {
            verdict.refusal = std::move(refusal);
            return verdict;
        }

    int parts = 0;
    if (exr_get_count(context.handle, &parts) != EXR_ERR_SUCCESS || parts < 1) return verdict;

    // Both readers must read the same headers, or the checks below would judge one and the
    // library allocate from the other.
    std::string cppError;
    if (const std::string difference = DifferenceOfViews(file, context.handle, parts, cppError); !difference.empty()) {
        verdict.refusal = CannotRead(
            path, cppError.empty() ? "its header reads two ways: OpenEXR's readers disagree on its " + difference
                                   : "its header is damaged: " + cppError);
        return verdict;
    }

    // 1. Every chunk of every part has an 8-byte entry in the offset tables, which the reader
    // allocates and reads whole; every chunk of every part's full-size level, all of which a
    // read of that part visits, is there with a header of its own: y and the data size for a
    // scan-line chunk, tile x, y, level x, level y and the data size for a tile, and a part
    // number before either in a multi-part file. (Deep chunks have longer headers.) A file
    // smaller than that cannot be complete, and the first chunk that is missing fails the read.
    std::uint64_t chunks = 0;
    for (int part = 0; part < parts; ++part) {
        std::int32_t count = 0;
        if (exr_get_chunk_count(context.handle, part, &count) != EXR_ERR_SUCCESS || count < 0) return verdict;
        chunks += static_cast<std::uint64_t>(count);
    }

    // A reader of a later part (a chosen part, layer or view) allocates from that part's header as
    // the RGBA reader does from the first one's, so every part is held to the same bounds.
    std::vector<PartClaims> claims(static_cast<std::size_t>(parts));
    // A part whose layout the core cannot tell (no scan lines per chunk, tiles of no size, a
    // channel sampled at no interval) cannot be bounded, and the C++ reader would go on to read
    // it with a layout of its own: the fuzzer found a one-line scan-line file whose stray tile
    // description made the core count no chunks, while the C++ reader made room for a line of
    // 67 million pixels. Such a header is damaged.
    for (int part = 0; part < parts; ++part)
        if (!ReadPartClaims(context.handle, part, claims[static_cast<std::size_t>(part)])) {
            verdict.refusal = CannotRead(
                path, "its header is damaged: the layout of part " + std::to_string(part) + " cannot be told");
            return verdict;
        }
    const PartClaims& first = claims.front();
    verdict.width = static_cast<std::int64_t>(first.width);
    verdict.height = static_cast<std::int64_t>(first.height);

    // Every chunk of every part's full-size level is in a complete file, each with its own header.
    std::uint64_t layout = Times(chunks, 8);
    for (const PartClaims& part : claims) {
        // A deep chunk's header adds the packed size of its sample-count table and the packed
        // and unpacked sizes of its samples, 8 bytes each.
        const std::uint64_t chunkHeader = (part.tiled ? 20 : 8) + (part.deep ? 16 : 0) + (parts > 1 ? 4 : 0);
        layout = Plus(layout, Times(part.firstLevelChunks, chunkHeader));
    }
    if (layout > fileSize) {
        verdict.refusal = CannotRead(path, "its header claims " + std::to_string(chunks) +
                                               " chunks, whose offsets and chunk headers alone take " +
                                               std::to_string(layout) + " bytes, but the file has " +
                                               std::to_string(fileSize));
        return verdict;
    }
    const std::uint64_t stored = fileSize - layout;

    // 2 and 3: each part's pixels and tiles against those bytes.
    for (int index = 0; index < parts; ++index)
        if (std::string refusal = RefusalOfPart(context.handle, index, claims[static_cast<std::size_t>(index)], stored);
            !refusal.empty()) {
            verdict.refusal = CannotRead(path, refusal);
            return verdict;
        }

    // 4. The reader keeps max(1, 2 × threads) line or tile buffers, each the size of a whole
    // chunk. Beside an image that is small compared with its chunks (one line in 256-line
    // chunks, a tiny image in large tiles) those buffers would outweigh the image itself with
    // every thread, and the threads would have no chunks to share anyway; so the thread count
    // is cut until the buffers take no more than the image's own pixel array. (The first part's
    // figures: the one the default read takes.)
    const std::uint64_t imageBytes = Times(Times(first.width, first.height), 8);
    const std::uint64_t chunkBytes = first.ChunkBytes();
    if (!first.deep && chunkBytes > 0 && verdict.threads > 0) {
        const std::uint64_t fitting = imageBytes / Times(2, chunkBytes);
        if (fitting < static_cast<std::uint64_t>(verdict.threads)) verdict.threads = static_cast<int>(fitting);
    }

    return verdict;
}

std::unique_ptr<InputFile> OpenInput(const char* path) {
    std::string error;
    bool notRegular = false;
    auto file = InputFile::Open(path, error, &notRegular);
    if (file) return file;
    // A file that is not a regular one is ours to refuse; for the others the words are those of
    // the library's own open.
    if (notRegular) throw InputReadError(CannotRead(path, error));
    throw InputReadError("Cannot read image file " + Quoted(path) + ". " + error + ".");
}

void RefuseDamagedHeader(const InputFile& file) {
    const HeaderVerdict verdict = CheckHeader(file, 0);
    if (!verdict.refusal.empty()) throw InputReadError(verdict.refusal);
}

}  // namespace quorvel
