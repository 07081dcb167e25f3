#include "conversion/ExrHeaderCheck.h"

#include <openexr.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace quorvel {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t Times(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b;
}

std::uint64_t Plus(std::uint64_t a, std::uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

// The file, read at any offset, for the library's C core. Opened as every other file call opens
// a narrow name (on Windows in the system's code page, which the core's own open would take for
// UTF-8).
struct Source {
    std::ifstream in;
    std::int64_t size = -1;
    std::string firstError;  // the core's first complaint: the cause, later ones follow from it
};

// Outside its strict mode the core reports a damaged attribute and reads on from wherever the
// damage left it, which is no longer the way the C++ reader will walk the header; so any
// complaint is a refusal. The one exception: a "chunkCount" attribute that differs from the
// count the data window gives, which the core, like the C++ reader, replaces by its own count.
// (Strict mode would also refuse headers that leave out attributes the C++ reader fills in.)
bool IsRefusal(const char* message) { return std::strncmp(message, "Invalid chunk count", 19) != 0; }

std::int64_t ReadAt(exr_const_context_t, void* user, void* buffer, std::uint64_t count, std::uint64_t offset,
                    exr_stream_error_func_ptr_t) {
    auto& source = *static_cast<Source*>(user);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        count > static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max()))
        return -1;
    source.in.clear();
    source.in.seekg(static_cast<std::streamoff>(offset));
    if (!source.in) return -1;
    source.in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return static_cast<std::int64_t>(source.in.gcount());
}

std::int64_t SizeOf(exr_const_context_t, void* user) { return static_cast<Source*>(user)->size; }

void KeepFirstError(exr_const_context_t context, exr_result_t, const char* message) {
    void* user = nullptr;
    if (exr_get_user_data(context, &user) != EXR_ERR_SUCCESS || !user) return;
    auto& source = *static_cast<Source*>(user);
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

std::string Quoted(const char* path) {
    std::string quoted(1, '"');
    quoted += path;
    quoted += '"';
    return quoted;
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

HeaderVerdict CheckHeader(const char* path, int threads) {
    HeaderVerdict verdict;
    verdict.threads = threads;

    Source source;
    source.in.open(path, std::ios::binary);
    if (!source.in) return verdict;  // the library's open says why, in its own words
    source.in.seekg(0, std::ios::end);
    const std::streamoff end = source.in.tellg();
    // Too short for the magic number: the library's own "end of file" is the clearest reason.
    if (!source.in || end < 8) return verdict;
    source.size = static_cast<std::int64_t>(end);
    const auto fileSize = static_cast<std::uint64_t>(end);

    // The core's header parser refuses, among much else, every attribute whose claimed size runs
    // past the end of the file, before it makes room for the value; the C++ reader would make
    // room for up to 2 GiB and fill it first. Whatever the core refuses is refused here with its
    // words: it reads headers as the C++ reader does (channel lists by their contents, values of
    // fixed-size types only at their exact size), so a header it accepts is one the C++ reader
    // walks the same way, with the one exception the caller handles (an ID manifest).
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &source;
    init.read_fn = ReadAt;
    init.size_fn = SizeOf;
    init.error_handler_fn = KeepFirstError;
    Context context;
    if (exr_start_read(&context.handle, path, &init) != EXR_ERR_SUCCESS || !source.firstError.empty()) {
        verdict.refusal = "cannot read " + Quoted(path) + ": " +
                          (source.firstError.empty() ? std::string("its header is damaged") : source.firstError);
        return verdict;
    }

    int parts = 0;
    if (exr_get_count(context.handle, &parts) != EXR_ERR_SUCCESS || parts < 1) return verdict;

    // 1. Every chunk of every part has an 8-byte entry in the offset tables, which the reader
    // allocates and reads whole; every chunk of the first part's full-size level, all of which
    // a read of the image visits, is there with a header of its own: y and the data size for a
    // scan-line chunk, tile x, y, level x, level y and the data size for a tile, and a part
    // number before either in a multi-part file. (Deep chunks have longer headers.) A file
    // smaller than that cannot be complete, and the first chunk that is missing fails the read.
    std::uint64_t chunks = 0;
    for (int part = 0; part < parts; ++part) {
        std::int32_t count = 0;
        if (exr_get_chunk_count(context.handle, part, &count) != EXR_ERR_SUCCESS || count < 0) return verdict;
        chunks += static_cast<std::uint64_t>(count);
    }

    exr_storage_t storage{};
    exr_attr_box2i_t window{};
    exr_compression_t compression{};
    const exr_attr_chlist_t* channels = nullptr;
    if (exr_get_storage(context.handle, 0, &storage) != EXR_ERR_SUCCESS ||
        exr_get_data_window(context.handle, 0, &window) != EXR_ERR_SUCCESS ||
        exr_get_compression(context.handle, 0, &compression) != EXR_ERR_SUCCESS ||
        exr_get_channels(context.handle, 0, &channels) != EXR_ERR_SUCCESS || !channels)
        return verdict;
    const bool tiled = storage == EXR_STORAGE_TILED || storage == EXR_STORAGE_DEEP_TILED;
    const std::uint64_t width = static_cast<std::uint64_t>(std::int64_t{window.max.x} - window.min.x + 1);
    const std::uint64_t height = static_cast<std::uint64_t>(std::int64_t{window.max.y} - window.min.y + 1);
    verdict.width = static_cast<std::int64_t>(width);
    verdict.height = static_cast<std::int64_t>(height);

    std::uint64_t bytesPerPixel = 0;  // all channels, as if none were subsampled
    std::uint64_t sampleBytes = 0;    // of the full-size level, subsampling counted
    for (int c = 0; c < channels->num_channels; ++c) {
        const exr_attr_chlist_entry_t& channel = channels->entries[c];
        const std::uint64_t size = channel.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
        bytesPerPixel += size;
        if (channel.x_sampling < 1 || channel.y_sampling < 1) return verdict;
        sampleBytes = Plus(sampleBytes, Times(size, Times(SampleCount(window.min.x, window.max.x, channel.x_sampling),
                                                          SampleCount(window.min.y, window.max.y, channel.y_sampling))));
    }

    std::uint64_t firstLevelChunks = 0;
    std::uint64_t chunkPixels = 0;  // the pixels of one whole chunk, as the reader sizes its buffers
    std::uint32_t tileWidth = 0, tileHeight = 0;
    if (tiled) {
        exr_tile_level_mode_t levels{};
        exr_tile_round_mode_t rounding{};
        if (exr_get_tile_descriptor(context.handle, 0, &tileWidth, &tileHeight, &levels, &rounding) != EXR_ERR_SUCCESS ||
            tileWidth == 0 || tileHeight == 0)
            return verdict;
        firstLevelChunks = ((width + tileWidth - 1) / tileWidth) * ((height + tileHeight - 1) / tileHeight);
        chunkPixels = std::uint64_t{tileWidth} * tileHeight;
    } else {
        std::int32_t lines = 0;
        if (exr_get_scanlines_per_chunk(context.handle, 0, &lines) != EXR_ERR_SUCCESS || lines < 1) return verdict;
        firstLevelChunks = (height + static_cast<std::uint64_t>(lines) - 1) / static_cast<std::uint64_t>(lines);
        chunkPixels = Times(width, static_cast<std::uint64_t>(lines));
    }
    const std::uint64_t chunkHeader = (tiled ? 20 : 8) + (parts > 1 ? 4 : 0);
    const std::uint64_t layout = Plus(Times(chunks, 8), Times(firstLevelChunks, chunkHeader));
    if (layout > fileSize) {
        verdict.refusal = "cannot read " + Quoted(path) + ": its header claims " + std::to_string(chunks) +
                          " chunks, whose offsets and chunk headers alone take " + std::to_string(layout) +
                          " bytes, but the file has " + std::to_string(fileSize);
        return verdict;
    }
    const bool deep = storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED;
    if (deep) return verdict;  // the flat image reader refuses deep parts by itself

    // 2. The samples of the full-size level are decoded from the bytes after those tables and
    // chunk headers, each chunk by itself, and no chunk decodes to more than its stored bytes
    // times its compression's largest expansion (see LargestExpansion). A claim beyond that is
    // not in the file: the reader would take zeros or garbage for chunks (a zero data size is
    // an empty chunk to it) and deliver pixels the file never held.
    const std::uint64_t stored = fileSize - layout;
    const Expansion expansion = LargestExpansion(compression);
    if (Times(sampleBytes, expansion.denominator) > Times(stored, expansion.numerator)) {
        char line[512];
        std::snprintf(line, sizeof line,
                      ": its %llu x %llu pixels hold %llu bytes of samples, but its %llu bytes of pixel data "
                      "decode to at most %llu in %s compression",
                      static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                      static_cast<unsigned long long>(sampleBytes), static_cast<unsigned long long>(stored),
                      static_cast<unsigned long long>(Times(stored, expansion.numerator) / expansion.denominator),
                      CompressionName(compression));
        verdict.refusal = "cannot read " + Quoted(path) + line;
        return verdict;
    }

    // 3. The reader makes room for whole tiles, however little of a tile lies inside the data
    // window. Tiles that overhang the image and would take more than 256 MiB each are refused:
    // a tile larger than the image holds nothing more than one the size of the image, so no
    // writer needs them (tiny images in ordinary tiles, up to 4096 x 4096 of four half channels,
    // stay far below), while the reader would reserve gigabytes for a 64 x 64 image.
    constexpr std::uint64_t kLargestOverhangingTile = std::uint64_t{256} << 20;
    const std::uint64_t chunkBytes = Times(chunkPixels, bytesPerPixel);
    if (tiled && (tileWidth > width || tileHeight > height) && chunkBytes > kLargestOverhangingTile) {
        verdict.refusal = "cannot read " + Quoted(path) + ": its tiles of " + std::to_string(tileWidth) + " x " +
                          std::to_string(tileHeight) + " pixels are far larger than its " + std::to_string(width) +
                          " x " + std::to_string(height) + " pixels";
        return verdict;
    }

    // 4. The reader keeps max(1, 2 × threads) line or tile buffers, each the size of a whole
    // chunk. Beside an image that is small compared with its chunks (one line in 256-line
    // chunks, a tiny image in large tiles) those buffers would outweigh the image itself with
    // every thread, and the threads would have no chunks to share anyway; so the thread count
    // is cut until the buffers take no more than the image's own pixel array.
    const std::uint64_t imageBytes = Times(Times(width, height), 8);
    if (chunkBytes > 0 && verdict.threads > 0) {
        const std::uint64_t fitting = imageBytes / Times(2, chunkBytes);
        if (fitting < static_cast<std::uint64_t>(verdict.threads)) verdict.threads = static_cast<int>(fitting);
    }

    return verdict;
}

}  // namespace quorvel
