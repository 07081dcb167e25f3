#include "conversion/ChunkDecoder.h"

#include <openexr.h>

#ifdef QUORVEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string_view>

namespace quorvel {

// The file, read through a stream opened the way every other file of ours is opened (on Windows
// the core would read a narrow name as UTF-8), one read at a time.
struct ChunkDecoder::Source {
    std::mutex mutex;
    std::ifstream in;
    std::int64_t size = -1;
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
    exr_decode_pipeline_t pipeline = EXR_DECODE_PIPELINE_INITIALIZER;
    bool initialized = false;
#ifdef QUORVEL_HAVE_LIBDEFLATE
    libdeflate_decompressor* inflater = nullptr;
    std::unique_ptr<std::uint8_t[]> inflated;
    std::size_t inflatedSize = 0;
#endif
};

namespace {

std::int64_t ReadAt(exr_const_context_t, void* user, void* buffer, std::uint64_t count, std::uint64_t offset,
                    exr_stream_error_func_ptr_t) {
    auto& source = *static_cast<ChunkDecoder::Source*>(user);
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        count > static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max()))
        return -1;
    std::lock_guard lock(source.mutex);
    source.in.clear();
    source.in.seekg(static_cast<std::streamoff>(offset));
    if (!source.in) return -1;
    source.in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return static_cast<std::int64_t>(source.in.gcount());
}

std::int64_t SizeOf(exr_const_context_t, void* user) { return static_cast<ChunkDecoder::Source*>(user)->size; }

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

#ifdef QUORVEL_HAVE_LIBDEFLATE
// A ZIP or ZIPS chunk: zlib data, then the format's two steps undone. Its bytes were split into
// the even-indexed and the odd-indexed ones, one half after the other, and each byte replaced by
// its difference from the one before plus 128. A chunk stored whole, because deflating did not
// make it smaller, has its packed size equal to its unpacked size and is taken as it is.
exr_result_t InflateZipChunk(exr_decode_pipeline_t* pipeline) {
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
    if (packedSize == size) {
        std::memcpy(out, pipeline->packed_buffer, size);
        return EXR_ERR_SUCCESS;
    }

    if (!worker.inflater && !(worker.inflater = libdeflate_alloc_decompressor())) return EXR_ERR_OUT_OF_MEMORY;
    if (worker.inflatedSize < size) {
        worker.inflated.reset(new (std::nothrow) std::uint8_t[size]);
        worker.inflatedSize = worker.inflated ? size : 0;
        if (!worker.inflated) return EXR_ERR_OUT_OF_MEMORY;
    }
    std::uint8_t* bytes = worker.inflated.get();
    std::size_t inflated = 0;
    if (libdeflate_zlib_decompress(worker.inflater, pipeline->packed_buffer, packedSize, bytes, size, &inflated) !=
            LIBDEFLATE_SUCCESS ||
        inflated != size)
        return EXR_ERR_CORRUPT_CHUNK;

    for (std::size_t i = 1; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i - 1] + bytes[i] - 128);
    const std::uint8_t* even = bytes;
    const std::uint8_t* odd = bytes + (size + 1) / 2;
    const std::size_t pairs = size / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
        out[2 * i] = even[i];
        out[2 * i + 1] = odd[i];
    }
    if (size % 2 != 0) out[size - 1] = even[pairs];
    return EXR_ERR_SUCCESS;
}
#endif

}  // namespace

std::unique_ptr<ChunkDecoder> ChunkDecoder::Open(const char* path) {
    std::unique_ptr<ChunkDecoder> decoder(new ChunkDecoder);
    decoder->m_source = std::make_unique<Source>();
    Source& source = *decoder->m_source;
    source.in.open(path, std::ios::binary);
    if (!source.in) return nullptr;
    source.in.seekg(0, std::ios::end);
    source.size = static_cast<std::int64_t>(source.in.tellg());
    if (!source.in || source.size <= 0) return nullptr;

    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &source;
    init.read_fn = ReadAt;
    init.size_fn = SizeOf;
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
    for (int i = 0; i < channels->num_channels; ++i) {
        const exr_attr_chlist_entry_t& channel = channels->entries[i];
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
#ifdef QUORVEL_HAVE_LIBDEFLATE
    if (info.compression == EXR_COMPRESSION_ZIP || info.compression == EXR_COMPRESSION_ZIPS) {
        pipeline.decompress_fn = InflateZipChunk;
        pipeline.decoding_user_data = &worker;
    }
#endif
    if (exr_decoding_run(context, 0, &pipeline) != EXR_ERR_SUCCESS) return false;

    // A channel the file lacks reads as the C++ reader fills it: 0, and 1 for alpha.
    if (!m_hasChannel[0] || !m_hasChannel[1] || !m_hasChannel[2] || !m_hasChannel[3]) {
        const std::size_t count = static_cast<std::size_t>(RowCount(chunk)) * static_cast<std::size_t>(m_width);
        for (std::size_t i = 0; i < count; ++i) {
            if (!m_hasChannel[0]) rows[i].r.setBits(0);
            if (!m_hasChannel[1]) rows[i].g.setBits(0);
            if (!m_hasChannel[2]) rows[i].b.setBits(0);
            if (!m_hasChannel[3]) rows[i].a.setBits(0x3c00);
        }
    }
    return true;
}

}  // namespace quorvel
