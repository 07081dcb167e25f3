// Decoding the scan-line chunks of an ordinary RGB(A) half file straight into an image's rows,
// chunk by chunk and on as many threads as the caller likes, with the image library's C core.
#pragma once

#include <ImfRgba.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel {

class InputFile;

// The library's C++ reader decodes a chunk on its own thread pool and then copies it into the
// caller's frame buffer; it cannot hand over a chunk as soon as it is done, and it inflates ZIP
// chunks with zlib. This decoder reads one chunk per call, so that a conversion can export the
// rows decoded so far while later chunks decode, inflates ZIP chunks with libdeflate where the
// build has it (about twice as fast as zlib), and decodes PIZ chunks with its own decoder (about
// twice as fast as the library's; PizChunk.h). The pixels are those the C++ reader gives.
//
// It takes only files on which it and the C++ reader must agree by construction: the first
// part stored in scan lines, lossless compression (none, RLE, ZIPS, ZIP, PIZ), every one of R,
// G, B and A that is present a full-resolution half channel, and no luminance or chroma channel.
// Everything else is left to the C++ reader, which also has the last word on a file that
// fails here (its words are the ones a user is shown).
class ChunkDecoder {
public:
    // Opens `path` for decoding, or returns null when the file is not one this decoder takes or
    // cannot be opened (the C++ reader then says why).
    static std::unique_ptr<ChunkDecoder> Open(const char* path);
    // The same for an open file, which must outlive the decoder.
    static std::unique_ptr<ChunkDecoder> Open(const InputFile& file);
    ~ChunkDecoder();
    ChunkDecoder(const ChunkDecoder&) = delete;
    ChunkDecoder& operator=(const ChunkDecoder&) = delete;

    std::int32_t Width() const { return m_width; }
    std::int32_t Height() const { return m_height; }
    int Chunks() const { return m_chunks; }
    int LinesPerChunk() const { return m_linesPerChunk; }
    // The rows of the data window that chunk `chunk` holds: [first, first + count).
    std::int32_t FirstRow(int chunk) const { return chunk * m_linesPerChunk; }
    std::int32_t RowCount(int chunk) const;

    // One thread's state for decoding; each thread that calls Decode() needs its own.
    class Worker;
    struct WorkerDeleter {
        void operator()(Worker* worker) const;
    };
    using WorkerPtr = std::unique_ptr<Worker, WorkerDeleter>;
    WorkerPtr NewWorker() const;

    // Decodes chunk `chunk` into `rows`, where row y of the data window is at rows + (y −
    // FirstRow(chunk)) × Width(); writes r, g, b and a (0 for a colour channel the file lacks, 1
    // for a missing alpha), as the C++ reader gives them.
    // False when the chunk cannot be decoded. Safe to call on several threads at once, each
    // with its own worker.
    bool Decode(Worker& worker, int chunk, Imf::Rgba* rows) const;

    struct Source;  // the file

private:
    ChunkDecoder() = default;

    std::unique_ptr<Source> m_source;
    void* m_context = nullptr;  // the core's exr_context_t
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::int32_t m_minY = 0;
    int m_chunks = 0;
    int m_linesPerChunk = 1;
    bool m_hasChannel[4] = {false, false, false, false};  // R, G, B, A
    bool m_allHalves = false;  // every channel a full-resolution half: unpacked by our own loop
    bool m_unsampled = true;   // no channel subsampled: PIZ chunks decoded by our own decoder
};

}  // namespace quorvel
