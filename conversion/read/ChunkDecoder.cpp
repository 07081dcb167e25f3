#include "conversion/read/ChunkDecoder.h"

#include "conversion/read/ExrInputStream.h"
#include "conversion/read/PizChunk.h"

#include "os/InputFile.h"

#include <openexr.h>

#ifdef QUORVEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace quorvel {

// The open file, read at any offset from any thread; owned here when the decoder opened it.
struct ChunkDecoder::Source : CoreInput {
    std::unique_ptr<InputFile> owned;
};

class ChunkDecoder::Worker {
public:
    ~Worker() {
        if (initialized) exr_decoding_destroy(static_cast<exr_const_context_t>(context), &pipeline);
#ifdef QUORVEL_HAVE_LIBDEFLATE
        if (inflater) libdeflate_free_decompressor(inflater);
#endif
    }

    const void* context = nullptr;
    exr_decode_pipeline_t pipeline{};  // all zero, as the library's initializer makes it
    bool initialized = false;
    PizChunkDecoder piz;
    std::vector<PizChunkDecoder::Channel> pizChannels;
    // Set for a chunk of halves only, whose ZIP bytes are then left split in the unpacked buffer
    // (the even-indexed bytes, then the odd-indexed ones) for UnpackHalves to join as it lays
    // out the pixels: a pass over the chunk less, and no buffer of its own.
    bool halvesOnly = false;
    bool split = false;  // the current chunk's unpacked bytes are split
#ifdef QUORVEL_HAVE_LIBDEFLATE
    libdeflate_decompressor* inflater = nullptr;
    std::unique_ptr<std::uint8_t[]> inflated;
    std::size_t inflatedSize = 0;
#endif
};

namespace {

// A file that fails here is read again by the C++ reader, whose words the user sees.
void Silently(exr_const_context_t, exr_result_t, const char*) {}

// The pipeline's buffers come from malloc, so that the inflater below can size the one it fills.
void* Allocate(std::size_t size) { return std::malloc(size); }
void Free(void* pointer) { std::free(pointer); }

// Where each of R, G, B and A goes within an Imf::Rgba; -1 for every other channel.
int OffsetInPixel(std::string_view name) {
    if (name == "R") return 0;
    if (name == "G") return 2;
    if (name == "B") return 4;
    if (name == "A") return 6;
    return -1;
}

// Decompresses a chunk with `undo(worker, packed, packedSize, out, size)` into a buffer of its
// unpacked size. A chunk stored whole, because compressing did not make it smaller, has its packed
// size equal to its unpacked size and is taken as it is.
template <typename Undo>
exr_result_t DecompressChunk(exr_decode_pipeline_t* pipeline, Undo undo) {
    auto& worker = *static_cast<ChunkDecoder::Worker*>(pipeline->decoding_user_data);
    const std::size_t packedSize = pipeline->chunk.packed_size;
    const std::size_t size = pipeline->chunk.unpacked_size;
    if (packedSize == size && pipeline->unpacked_buffer == pipeline->packed_buffer) return EXR_ERR_SUCCESS;
    // The core may point the unpacked buffer at the packed one; that one is not ours to free.
    if (pipeline->unpacked_buffer == pipeline->packed_buffer) {
        pipeline->unpacked_buffer = nullptr;
        pipeline->unpacked_alloc_size = 0;
    }
    if (pipeline->unpacked_buffer == nullptr || pipeline->unpacked_alloc_size < size) {
        std::free(pipeline->unpacked_buffer);
        pipeline->unpacked_buffer = std::malloc(size > 0 ? size : 1);
        pipeline->unpacked_alloc_size = pipeline->unpacked_buffer ? size : 0;
        if (!pipeline->unpacked_buffer) return EXR_ERR_OUT_OF_MEMORY;
    }
    auto* out = static_cast<std::uint8_t*>(pipeline->unpacked_buffer);
    const auto* packed = static_cast<const std::uint8_t*>(pipeline->packed_buffer);
    if (packedSize == size) {
        std::memcpy(out, packed, size);
        return EXR_ERR_SUCCESS;
    }
    return undo(worker, packed, packedSize, out, size);
}

// A PIZ chunk, whose channels are none of them subsampled.
exr_result_t UndoPizChunk(exr_decode_pipeline_t* pipeline) {
    return DecompressChunk(pipeline, [pipeline](ChunkDecoder::Worker& worker, const std::uint8_t* packed,
                                                std::size_t packedSize, std::uint8_t* out, std::size_t size) {
        worker.pizChannels.clear();
        for (int c = 0; c < pipeline->channel_count; ++c) {
            const exr_coding_channel_info_t& channel = pipeline->channels[c];
            if (channel.x_samples != 1 || channel.y_samples != 1 || channel.height != pipeline->chunk.height ||
                channel.width != pipeline->chunk.width || channel.width < 1 || channel.height < 1 ||
                (channel.bytes_per_element != 2 && channel.bytes_per_element != 4))
                return EXR_ERR_CORRUPT_CHUNK;
            worker.pizChannels.push_back(
                {static_cast<std::size_t>(channel.width), static_cast<std::size_t>(channel.bytes_per_element / 2)});
        }
        return worker.piz.Decode(packed, packedSize, worker.pizChannels,
                                 static_cast<std::size_t>(pipeline->chunk.height), out, size)
                   ? EXR_ERR_SUCCESS
                   : EXR_ERR_CORRUPT_CHUNK;
    });
}

#ifdef QUORVEL_HAVE_LIBDEFLATE
// The ZIP predictor undone: each byte was replaced by its difference from the one before plus
// 128 (modulo 256), so each becomes the sum of all up to it, less 128 for each but the first.
void UndoPredictor(std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 1;
#ifdef __SSE2__
    // Sixteen bytes at a time: their prefix sums in four shifted additions, plus the running
    // total so far in every byte.
    if (size >= 17) {
        const __m128i bias = _mm_set1_epi8(static_cast<char>(-128));
        __m128i total = _mm_set1_epi8(static_cast<char>(bytes[0]));
        for (; i + 16 <= size; i += 16) {
            __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), bias);
            v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
            v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
            v = _mm_add_epi8(v, total);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), v);
            total = _mm_set1_epi8(static_cast<char>(bytes[i + 15]));
        }
    }
#endif
    for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i - 1] + bytes[i] - 128);
}

// The format's byte split undone: `even` holds bytes 0, 2, 4, ... and `odd` bytes 1, 3, 5, ....
void Interleave(const std::uint8_t* even, const std::uint8_t* odd, std::size_t size, std::uint8_t* out) {
    const std::size_t pairs = size / 2;
    std::size_t i = 0;
#ifdef __SSE2__
    for (; i + 16 <= pairs; i += 16) {
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + i));
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(e, o));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(e, o));
    }
#endif
    for (; i < pairs; ++i) {
        out[2 * i] = even[i];
        out[2 * i + 1] = odd[i];
    }
    if (size % 2 != 0) out[size - 1] = even[pairs];
}

// A ZIP or ZIPS chunk: zlib data, then the format's two steps undone. Its bytes were split into
// the even-indexed and the odd-indexed ones, one half after the other, and each byte replaced by
// its difference from the one before plus 128.
exr_result_t InflateZipChunk(exr_decode_pipeline_t* pipeline) {
    return DecompressChunk(pipeline, [](ChunkDecoder::Worker& worker, const std::uint8_t* packed,
                                        std::size_t packedSize, std::uint8_t* out, std::size_t size) {
        if (!worker.inflater && !(worker.inflater = libdeflate_alloc_decompressor())) return EXR_ERR_OUT_OF_MEMORY;
        std::uint8_t* bytes = out;
        if (!worker.halvesOnly) {
            if (worker.inflatedSize < size) {
                worker.inflated.reset(new (std::nothrow) std::uint8_t[size]);
                worker.inflatedSize = worker.inflated ? size : 0;
                if (!worker.inflated) return EXR_ERR_OUT_OF_MEMORY;
            }
            bytes = worker.inflated.get();
        }
        std::size_t inflated = 0;
        if (libdeflate_zlib_decompress(worker.inflater, packed, packedSize, bytes, size, &inflated) !=
                LIBDEFLATE_SUCCESS ||
            inflated != size)
            return EXR_ERR_CORRUPT_CHUNK;

        UndoPredictor(bytes, size);
        if (worker.halvesOnly)
            worker.split = true;
        else
            Interleave(bytes, bytes + (size + 1) / 2, size, out);
        return EXR_ERR_SUCCESS;
    });
}
#endif

// The halves of one channel in one line: half x has its low byte at low[x × step] and its high
// byte at high[x × step].
struct HalfBytes {
    const std::uint8_t* low;
    const std::uint8_t* high;
    std::size_t step;

    std::uint16_t operator[](std::size_t x) const {
        return static_cast<std::uint16_t>(low[x * step] | high[x * step] << 8);
    }
};

// The bits of the alpha of a file without A, as the C++ reader gives it: 1.0.
constexpr std::uint16_t kOpaque = 0x3c00;

// Lays one line's R, G, B and A halves out as pixels, `out` holding four halves a pixel; every
// channel's bytes are split (step 1) or none are (step 2). Without `alpha`, every pixel's alpha
// is kOpaque.
void PutPixels(const HalfBytes (&rgb)[3], const HalfBytes* alpha, std::size_t width, std::uint16_t* out) {
    std::size_t x = 0;
#ifdef __SSE2__
    // Eight pixels at a time: each channel's eight halves, joined from their low and high bytes
    // where those are split, then the four channels' halves interleaved.
    const bool split = rgb[0].step == 1;
    auto halves = [split](const HalfBytes& channel, std::size_t at) {
        if (!split) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(channel.low + 2 * at));
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(channel.low + at)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(channel.high + at)));
    };
    const __m128i opaque = _mm_set1_epi16(static_cast<short>(kOpaque));
    for (; x + 8 <= width; x += 8) {
        const __m128i r = halves(rgb[0], x);
        const __m128i g = halves(rgb[1], x);
        const __m128i b = halves(rgb[2], x);
        const __m128i a = alpha ? halves(*alpha, x) : opaque;
        const __m128i rgLow = _mm_unpacklo_epi16(r, g);
        const __m128i rgHigh = _mm_unpackhi_epi16(r, g);
        const __m128i baLow = _mm_unpacklo_epi16(b, a);
        const __m128i baHigh = _mm_unpackhi_epi16(b, a);
        auto* to = reinterpret_cast<__m128i*>(out + 4 * x);
        _mm_storeu_si128(to, _mm_unpacklo_epi32(rgLow, baLow));
        _mm_storeu_si128(to + 1, _mm_unpackhi_epi32(rgLow, baLow));
        _mm_storeu_si128(to + 2, _mm_unpacklo_epi32(rgHigh, baHigh));
        _mm_storeu_si128(to + 3, _mm_unpackhi_epi32(rgHigh, baHigh));
    }
#endif
    for (; x < width; ++x) {
        const std::uint16_t pixel[4] = {rgb[0][x], rgb[1][x], rgb[2][x], alpha ? (*alpha)[x] : kOpaque};
        std::memcpy(out + 4 * x, pixel, 8);
    }
}

// The samples of a chunk whose channels are all full-resolution halves, as the file stores them
// (line by line, each line's channels one after the other in the order of the channel list, in
// little-endian order; or those bytes split, the even-indexed ones first, as ZIP leaves them),
// put into the pixels: one pass over each line, R, G, B and A of a pixel stored together where
// the file has R, G and B. A channel the file lacks is laid out as the C++ reader fills it: 0,
// and kOpaque for alpha.
exr_result_t UnpackHalves(exr_decode_pipeline_t* pipeline) {
    const int channels = pipeline->channel_count;
    const std::size_t width = static_cast<std::size_t>(pipeline->chunk.width);
    const std::size_t height = static_cast<std::size_t>(pipeline->chunk.height);
    const std::size_t lineBytes = width * 2 * static_cast<std::size_t>(channels);
    const void* buffer = pipeline->unpacked_buffer ? pipeline->unpacked_buffer : pipeline->packed_buffer;
    const std::size_t size = pipeline->chunk.unpacked_size;
    if (!buffer || size != lineBytes * height) return EXR_ERR_CORRUPT_CHUNK;
    const auto* samples = static_cast<const std::uint8_t*>(buffer);
    const auto* worker = static_cast<const ChunkDecoder::Worker*>(pipeline->decoding_user_data);
    const bool split = worker && worker->split;

    int rgba[4] = {-1, -1, -1, -1};  // the channel index of R, G, B and A
    for (int c = 0; c < channels; ++c)
        if (pipeline->channels[c].decode_to_ptr) {
            const int offset = OffsetInPixel(pipeline->channels[c].channel_name);
            if (offset >= 0) rgba[offset / 2] = c;
        }
    // Every channel's destination is in the same pixels, at its offset within a pixel.
    std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    for (int c = 0; c < channels && !pixels; ++c)
        if (rgba[0] == c || rgba[1] == c || rgba[2] == c || rgba[3] == c) {
            pixels = pipeline->channels[c].decode_to_ptr - OffsetInPixel(pipeline->channels[c].channel_name);
            stride = static_cast<std::size_t>(pipeline->channels[c].user_line_stride);
        }
    if (!pixels) return EXR_ERR_SUCCESS;

    for (std::size_t y = 0; y < height; ++y) {
        auto* out = reinterpret_cast<std::uint16_t*>(pixels + y * stride);
        // Channel c's halves in line y start at byte y × lineBytes + c × width × 2; split, half
        // i's low byte is at i and its high byte at size / 2 + i.
        auto channel = [&](int c) {
            const std::size_t at = y * lineBytes + static_cast<std::size_t>(c) * width * 2;
            return split ? HalfBytes{samples + at / 2, samples + size / 2 + at / 2, 1}
                         : HalfBytes{samples + at, samples + at + 1, 2};
        };
        if (rgba[0] >= 0 && rgba[1] >= 0 && rgba[2] >= 0) {
            const HalfBytes rgb[3] = {channel(rgba[0]), channel(rgba[1]), channel(rgba[2])};
            const HalfBytes alpha = rgba[3] >= 0 ? channel(rgba[3]) : HalfBytes{};
            PutPixels(rgb, rgba[3] >= 0 ? &alpha : nullptr, width, out);
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            if (rgba[k] < 0) {
                const std::uint16_t absent = k == 3 ? kOpaque : 0;
                for (std::size_t x = 0; x < width; ++x) out[4 * x + k] = absent;
                continue;
            }
            const HalfBytes in = channel(rgba[k]);
            for (std::size_t x = 0; x < width; ++x) out[4 * x + k] = in[x];
        }
    }
    return EXR_ERR_SUCCESS;
}

}  // namespace

std::unique_ptr<ChunkDecoder> ChunkDecoder::Open(const char* path) {
    std::string error;
    auto file = InputFile::Open(path, error);
    if (!file) return nullptr;
    auto decoder = Open(*file);
    if (decoder) decoder->m_source->owned = std::move(file);
    return decoder;
}

std::unique_ptr<ChunkDecoder> ChunkDecoder::Open(const InputFile& file) {
    const char* path = file.path().c_str();
    std::unique_ptr<ChunkDecoder> decoder(new ChunkDecoder);
    decoder->m_source = std::make_unique<Source>();
    Source& source = *decoder->m_source;
    source.file = &file;
    if (file.Size() == 0) return nullptr;

    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    ReadThrough(init, source);
    init.error_handler_fn = Silently;
    init.alloc_fn = Allocate;
    init.free_fn = Free;
    exr_context_t context = nullptr;
    if (exr_start_read(&context, path, &init) != EXR_ERR_SUCCESS) {
        if (context) exr_finish(&context);
        return nullptr;
    }
    decoder->m_context = context;  // finished by the destructor from here on

    exr_storage_t storage;
    exr_compression_t compression;
    exr_attr_box2i_t window;
    const exr_attr_chlist_t* channels = nullptr;
    if (exr_get_storage(context, 0, &storage) != EXR_ERR_SUCCESS || storage != EXR_STORAGE_SCANLINE ||
        exr_get_compression(context, 0, &compression) != EXR_ERR_SUCCESS ||
        exr_get_data_window(context, 0, &window) != EXR_ERR_SUCCESS ||
        exr_get_channels(context, 0, &channels) != EXR_ERR_SUCCESS || !channels ||
        exr_get_scanlines_per_chunk(context, 0, &decoder->m_linesPerChunk) != EXR_ERR_SUCCESS ||
        exr_get_chunk_count(context, 0, &decoder->m_chunks) != EXR_ERR_SUCCESS)
        return nullptr;
    switch (compression) {
    case EXR_COMPRESSION_NONE:
    case EXR_COMPRESSION_RLE:
    case EXR_COMPRESSION_ZIPS:
    case EXR_COMPRESSION_ZIP:
    case EXR_COMPRESSION_PIZ: break;
    default: return nullptr;  // lossy: two decoders need not round alike
    }
    // The file's bytes are read as they are: the format is little-endian.
    decoder->m_allHalves = std::endian::native == std::endian::little;
    for (int i = 0; i < channels->num_channels; ++i) {
        const exr_attr_chlist_entry_t& channel = channels->entries[i];
        if (channel.pixel_type != EXR_PIXEL_HALF || channel.x_sampling != 1 || channel.y_sampling != 1)
            decoder->m_allHalves = false;
        if (channel.x_sampling != 1 || channel.y_sampling != 1) decoder->m_unsampled = false;
        const std::string_view name(channel.name.str, static_cast<std::size_t>(channel.name.length));
        if (name == "Y" || name == "RY" || name == "BY") return nullptr;  // luminance and chroma
        if (const int offset = OffsetInPixel(name); offset >= 0) {
            if (channel.pixel_type != EXR_PIXEL_HALF || channel.x_sampling != 1 || channel.y_sampling != 1)
                return nullptr;
            decoder->m_hasChannel[offset / 2] = true;
        }
    }

    // Without any of R, G and B the reader has a warning to give, and the C++ path gives it.
    if (!decoder->m_hasChannel[0] && !decoder->m_hasChannel[1] && !decoder->m_hasChannel[2]) return nullptr;

    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX || decoder->m_linesPerChunk < 1 ||
        decoder->m_chunks != (height + decoder->m_linesPerChunk - 1) / decoder->m_linesPerChunk)
        return nullptr;
    decoder->m_width = static_cast<std::int32_t>(width);
    decoder->m_height = static_cast<std::int32_t>(height);
    decoder->m_minY = window.min.y;
    return decoder;
}

ChunkDecoder::~ChunkDecoder() {
    if (m_context) {
        auto context = static_cast<exr_context_t>(m_context);
        exr_finish(&context);
    }
}

std::int32_t ChunkDecoder::RowCount(int chunk) const {
    const std::int32_t first = FirstRow(chunk);
    return first + m_linesPerChunk <= m_height ? m_linesPerChunk : m_height - first;
}

ChunkDecoder::WorkerPtr ChunkDecoder::NewWorker() const {
    WorkerPtr worker(new Worker);
    worker->context = m_context;
    return worker;
}

void ChunkDecoder::WorkerDeleter::operator()(Worker* worker) const { delete worker; }

bool ChunkDecoder::Decode(Worker& worker, int chunk, Imf::Rgba* rows) const {
    auto context = static_cast<exr_const_context_t>(m_context);
    exr_chunk_info_t info;
    if (chunk < 0 || chunk >= m_chunks ||
        exr_read_scanline_chunk_info(context, 0, m_minY + FirstRow(chunk), &info) != EXR_ERR_SUCCESS ||
        info.height != RowCount(chunk) || info.width != m_width)
        return false;

    exr_decode_pipeline_t& pipeline = worker.pipeline;
    if (!worker.initialized) {
        if (exr_decoding_initialize(context, 0, &info, &pipeline) != EXR_ERR_SUCCESS) return false;
        worker.initialized = true;
    } else if (exr_decoding_update(context, 0, &info, &pipeline) != EXR_ERR_SUCCESS) {
        return false;
    }

    const auto lineBytes = static_cast<std::int32_t>(sizeof(Imf::Rgba)) * m_width;
    for (int i = 0; i < pipeline.channel_count; ++i) {
        exr_coding_channel_info_t& channel = pipeline.channels[i];
        const int offset = OffsetInPixel(channel.channel_name ? channel.channel_name : "");
        if (offset < 0) {
            channel.decode_to_ptr = nullptr;
            continue;
        }
        channel.decode_to_ptr = reinterpret_cast<std::uint8_t*>(rows) + offset;
        channel.user_pixel_stride = static_cast<std::int32_t>(sizeof(Imf::Rgba));
        channel.user_line_stride = lineBytes;
        channel.user_bytes_per_element = 2;
        channel.user_data_type = EXR_PIXEL_HALF;
    }
    if (exr_decoding_choose_default_routines(context, 0, &pipeline) != EXR_ERR_SUCCESS) return false;
    worker.halvesOnly = m_allHalves;
    worker.split = false;
    pipeline.decoding_user_data = &worker;
    if (m_allHalves) pipeline.unpack_and_convert_fn = UnpackHalves;
#ifdef QUORVEL_HAVE_LIBDEFLATE
    if (info.compression == EXR_COMPRESSION_ZIP || info.compression == EXR_COMPRESSION_ZIPS) {
        pipeline.decompress_fn = InflateZipChunk;
    }
#endif
    if (info.compression == EXR_COMPRESSION_PIZ && m_unsampled && std::endian::native == std::endian::little) {
        pipeline.decompress_fn = UndoPizChunk;
    }
    if (exr_decoding_run(context, 0, &pipeline) != EXR_ERR_SUCCESS) return false;

    // A channel the file lacks reads as the C++ reader fills it: 0, and 1 for alpha. UnpackHalves
    // has laid those out with the others.
    if (!m_allHalves && (!m_hasChannel[0] || !m_hasChannel[1] || !m_hasChannel[2] || !m_hasChannel[3])) {
        const std::size_t count = static_cast<std::size_t>(RowCount(chunk)) * static_cast<std::size_t>(m_width);
        for (std::size_t i = 0; i < count; ++i) {
            if (!m_hasChannel[0]) rows[i].r.setBits(0);
            if (!m_hasChannel[1]) rows[i].g.setBits(0);
            if (!m_hasChannel[2]) rows[i].b.setBits(0);
            if (!m_hasChannel[3]) rows[i].a.setBits(kOpaque);
        }
    }
    return true;
}

}  // namespace quorvel
