#include "conversion/write/PngEncoder.h"

#include "os/Locks.h"
#include "os/OutputFile.h"

#include <zlib.h>
#ifdef QUORVEL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel {

namespace {

constexpr std::size_t kStripBytes = 64 * 1024;   // filtered rows gathered before deflating
constexpr std::size_t kChunkBytes = 256 * 1024;  // the largest IDAT chunk we write
// The largest piece deflated on its own, in filtered bytes. Each thread holds one strip of a
// piece's filtered rows and the piece's compressed bytes until it is its turn to write them, so
// this bounds the encoder's memory (under 3 MiB a thread) whatever the image size. The buffers
// are reused from piece to piece, rather than fresh pages for every piece.
constexpr std::size_t kMaxPieceBytes = std::size_t{2} << 20;
#ifdef QUORVEL_HAVE_ISAL
// ISA-L's work space for its fastest level; not zeroed, as the deflater clears the part it
// reads before it writes it.
constexpr std::size_t kLevelBufferBytes = ISAL_DEF_LVL1_DEFAULT;
#endif

void PutBigEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// A PNG chunk: length, type, data, and the CRC of type and data.
void WriteChunk(ByteSink& file, const char (&type)[5], const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    PutBigEndian32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32_z(crc, data, size);
    std::uint8_t tail[4];
    PutBigEndian32(tail, static_cast<std::uint32_t>(crc));
    file.Write(head, sizeof head);
    if (size > 0) file.Write(data, size);
    file.Write(tail, sizeof tail);
}

// The filter byte (Sub) and the row: each byte minus the same channel of the pixel to its left.
void SubFilter(const std::uint8_t* rgb, std::size_t rowBytes, std::uint8_t* out) {
    out[0] = 1;
    ++out;
    for (std::size_t i = 0; i < 3 && i < rowBytes; ++i) out[i] = rgb[i];
    for (std::size_t i = 3; i < rowBytes; ++i) out[i] = static_cast<std::uint8_t>(rgb[i] - rgb[i - 3]);
}

// The Adler-32 sum `adler` of the bytes before, carried over `size` more.
std::uint32_t Adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
#ifdef QUORVEL_HAVE_ISAL
    return isal_adler32(adler, data, size);
#else
    return static_cast<std::uint32_t>(adler32_z(adler, data, size));
#endif
}

}  // namespace

// Deflates pieces of the filtered rows, each on its own, into raw deflate data that ends on a
// byte boundary (a full flush) or, for the image's last piece, with the final block: pieces
// joined in order are one deflate stream, each starting with an empty window. A piece comes in
// strips of rows, so that the rows being filtered and deflated stay in the cache.
class PngRgbEncoder::PieceDeflater {
public:
#ifdef QUORVEL_HAVE_ISAL
    PieceDeflater() : m_levelBuffer(std::make_unique_for_overwrite<std::uint8_t[]>(kLevelBufferBytes)) {}
#else
    PieceDeflater() { m_ok = deflateInit2(&m_stream, 1, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK; }
    ~PieceDeflater() {
        if (m_ok) deflateEnd(&m_stream);
    }
#endif
    PieceDeflater(const PieceDeflater&) = delete;
    PieceDeflater& operator=(const PieceDeflater&) = delete;

    // Starts a piece of `bytes` filtered bytes; false on failure. Its compressed bytes will be
    // out()[0, used()). Room for all of them is made at once (more than filtered rows ever take
    // deflated): only the pages written are ever touched, and none is copied as the piece grows.
    bool Begin(std::size_t bytes) {
        m_used = 0;
        if (m_outSize < bytes + bytes / 8 + 1024) GrowOut(bytes + bytes / 8 + 1024);
#ifdef QUORVEL_HAVE_ISAL
        isal_deflate_init(&m_stream);
        m_stream.level = 1;
        m_stream.level_buf = m_levelBuffer.get();
        m_stream.level_buf_size = static_cast<std::uint32_t>(kLevelBufferBytes);
        m_stream.gzip_flag = IGZIP_DEFLATE;
        return true;
#else
        return m_ok && deflateReset(&m_stream) == Z_OK;
#endif
    }

    // What follows the bytes given to Add(): more of the piece, the next piece, or nothing.
    enum class Then { morePiece, nextPiece, imageEnd };

    // The piece's next `size` bytes (less than 4 GiB); false on failure.
    bool Add(const std::uint8_t* data, std::size_t size, Then then) {
        const bool end = then != Then::morePiece;
        const bool last = then == Then::imageEnd;
#ifdef QUORVEL_HAVE_ISAL
        m_stream.end_of_stream = last ? 1 : 0;
        m_stream.flush = end && !last ? FULL_FLUSH : NO_FLUSH;
        m_stream.next_in = const_cast<std::uint8_t*>(data);
        m_stream.avail_in = static_cast<std::uint32_t>(size);
        for (;;) {
            m_stream.next_out = m_out.get() + m_used;
            m_stream.avail_out = static_cast<std::uint32_t>(m_outSize - m_used);
            if (isal_deflate(&m_stream) != COMP_OK) return false;
            m_used = m_outSize - m_stream.avail_out;
            // All is in once the input is taken and, at the piece's end, the flush or the final
            // block has left room in the output.
            if (m_stream.avail_in == 0 &&
                (!end || (last ? m_stream.internal_state.state == ZSTATE_END : m_stream.avail_out > 0)))
                break;
            GrowOut(2 * m_outSize);
        }
#else
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = static_cast<uInt>(size);
        const int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
        for (;;) {
            m_stream.next_out = m_out.get() + m_used;
            m_stream.avail_out = static_cast<uInt>(m_outSize - m_used);
            const int result = deflate(&m_stream, flush);
            if (result == Z_STREAM_ERROR) return false;
            m_used = m_outSize - m_stream.avail_out;
            if (flush == Z_FINISH ? result == Z_STREAM_END : m_stream.avail_in == 0 && m_stream.avail_out > 0) break;
            GrowOut(2 * m_outSize);
        }
#endif
        return true;
    }

    const std::uint8_t* out() const { return m_out.get(); }
    std::size_t used() const { return m_used; }

private:
    // Room for `size` bytes, keeping those used. Not zeroed: only the deflater writes here, and
    // only what it wrote is read.
    void GrowOut(std::size_t size) {
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (m_used > 0) std::memcpy(grown.get(), m_out.get(), m_used);
        m_out = std::move(grown);
        m_outSize = size;
    }

    // Made by Begin() for the whole piece, grown should the piece not fit, and never shrunk, so
    // that its pages serve the next piece.
    std::unique_ptr<std::uint8_t[]> m_out;
    std::size_t m_outSize = 0;
    std::size_t m_used = 0;
#ifdef QUORVEL_HAVE_ISAL
    isal_zstream m_stream;
    std::unique_ptr<std::uint8_t[]> m_levelBuffer;
#else
    z_stream m_stream{};
    bool m_ok = false;
#endif
};

// Turns the filtered scan lines into one zlib stream, handing finished IDAT chunks to the file.
// The compressor's state is made at the first Compress(): an image deflated in pieces only puts
// their bytes into chunks.
class PngRgbEncoder::Deflater {
public:
    Deflater() : m_chunk(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes)) {}

    ~Deflater() {
#ifndef QUORVEL_HAVE_ISAL
        if (m_started) deflateEnd(&m_stream);
#endif
    }

    bool ok() const { return m_ok; }

    // Compresses `size` bytes; `last` ends the stream and flushes everything.
    void Compress(const std::uint8_t* data, std::size_t size, bool last, ByteSink& file) {
        if (!m_ok || !Started()) return;
#ifdef QUORVEL_HAVE_ISAL
        // ISA-L counts in 32 bits; feed at most 1 GiB at a time.
        do {
            const std::size_t part = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
            m_stream.next_in = const_cast<std::uint8_t*>(data);
            m_stream.avail_in = static_cast<std::uint32_t>(part);
            data += part;
            size -= part;
            m_stream.end_of_stream = last && size == 0;
            m_stream.flush = NO_FLUSH;
            do {
                m_stream.next_out = m_chunk.get() + m_filled;
                m_stream.avail_out = static_cast<std::uint32_t>(kChunkBytes - m_filled);
                if (isal_deflate(&m_stream) != COMP_OK) {
                    m_ok = false;
                    return;
                }
                m_filled = kChunkBytes - m_stream.avail_out;
                if (m_filled == kChunkBytes) Emit(file);
            } while (m_stream.avail_in > 0 || (m_stream.end_of_stream && m_stream.internal_state.state != ZSTATE_END));
        } while (size > 0);
#else
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = 0;
        for (;;) {
            if (m_stream.avail_in == 0 && size > 0) {
                const std::size_t part = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
                m_stream.avail_in = static_cast<uInt>(part);
                size -= part;
            }
            const int flush = last && size == 0 ? Z_FINISH : Z_NO_FLUSH;
            m_stream.next_out = m_chunk.get() + m_filled;
            m_stream.avail_out = static_cast<uInt>(kChunkBytes - m_filled);
            const int result = deflate(&m_stream, flush);
            if (result == Z_STREAM_ERROR) {
                m_ok = false;
                return;
            }
            m_filled = kChunkBytes - m_stream.avail_out;
            if (m_filled == kChunkBytes) Emit(file);
            if (flush == Z_FINISH ? result == Z_STREAM_END : (m_stream.avail_in == 0 && size == 0)) break;
        }
#endif
        if (last && m_filled > 0) Emit(file);
    }

    // Bytes of a stream deflated elsewhere, into the chunks as they are; `last` writes out the
    // last chunk.
    void Put(const std::uint8_t* data, std::size_t size, bool last, ByteSink& file) {
        while (size > 0) {
            const std::size_t part = std::min(size, kChunkBytes - m_filled);
            std::memcpy(m_chunk.get() + m_filled, data, part);
            m_filled += part;
            data += part;
            size -= part;
            if (m_filled == kChunkBytes) Emit(file);
        }
        if (last && m_filled > 0) Emit(file);
    }

private:
    // Whether the compressor is ready, made now if it is not; false (and not ok) if it cannot be.
    bool Started() {
        if (m_started) return true;
#ifdef QUORVEL_HAVE_ISAL
        m_levelBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(kLevelBufferBytes);
        isal_deflate_init(&m_stream);
        m_stream.level = 1;
        m_stream.level_buf = m_levelBuffer.get();
        m_stream.level_buf_size = static_cast<std::uint32_t>(kLevelBufferBytes);
        m_stream.gzip_flag = IGZIP_ZLIB;
        m_started = true;
#else
        m_started = deflateInit2(&m_stream, 1, Z_DEFLATED, 15, 8, Z_RLE) == Z_OK;
#endif
        m_ok = m_started;
        return m_started;
    }

    void Emit(ByteSink& file) {
        WriteChunk(file, "IDAT", m_chunk.get(), m_filled);
        m_filled = 0;
    }

    std::unique_ptr<std::uint8_t[]> m_chunk;  // not zeroed: only what is put in it is written
    std::size_t m_filled = 0;
    bool m_ok = true;
    bool m_started = false;
#ifdef QUORVEL_HAVE_ISAL
    isal_zstream m_stream;
    std::unique_ptr<std::uint8_t[]> m_levelBuffer;
#else
    z_stream m_stream{};
#endif
};

struct PngRgbEncoder::State {
    explicit State(const std::string& path) : ownFile(std::make_unique<OutputFile>(path)), file(*ownFile) {}
    explicit State(ByteSink& sink) : file(sink) {}

    std::unique_ptr<OutputFile> ownFile;
    ByteSink& file;
    Deflater deflater;
    std::size_t rowBytes = 0;  // 3 × width
    std::uint32_t height = 0;
    std::uint32_t rowsLeft = 0;
    bool streamEnded = false;         // deflated in pieces, the stream already complete
    std::vector<std::uint8_t> strip;  // filtered rows: filter byte, then the row; made at the first row
    std::size_t stripFilled = 0;
    std::string error;

    bool failed() const { return !file.ok() || !error.empty(); }
};

PngRgbEncoder::PngRgbEncoder(const std::string& path, std::uint32_t width, std::uint32_t height)
    : m_state(std::make_unique<State>(path)) {
    Start(width, height);
}

PngRgbEncoder::PngRgbEncoder(ByteSink& sink, std::uint32_t width, std::uint32_t height)
    : m_state(std::make_unique<State>(sink)) {
    Start(width, height);
}

void PngRgbEncoder::Start(std::uint32_t width, std::uint32_t height) {
    State& s = *m_state;
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
        s.error = "image size cannot be stored as PNG";
        return;
    }
    s.rowBytes = std::size_t{width} * 3;
    s.height = height;
    s.rowsLeft = height;

    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    s.file.Write(kSignature, sizeof kSignature);
    std::uint8_t header[13];
    PutBigEndian32(header, width);
    PutBigEndian32(header + 4, height);
    header[8] = 8;   // bits per sample
    header[9] = 2;   // colour type: RGB
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering, one filter type per row
    header[12] = 0;  // not interlaced
    WriteChunk(s.file, "IHDR", header, sizeof header);
}

PngRgbEncoder::~PngRgbEncoder() = default;

void PngRgbEncoder::AddText(const std::string& keyword, const std::string& text) {
    State& s = *m_state;
    if (s.failed()) return;
    std::vector<std::uint8_t> data(keyword.begin(), keyword.end());
    data.push_back(0);
    data.insert(data.end(), text.begin(), text.end());
    WriteChunk(s.file, "tEXt", data.data(), data.size());
}

void PngRgbEncoder::WriteRow(const std::uint8_t* rgb) {
    State& s = *m_state;
    if (s.failed() || s.rowsLeft == 0) return;
    if (s.strip.empty()) s.strip.resize(std::max(kStripBytes, s.rowBytes + 1));
    if (s.strip.size() - s.stripFilled < s.rowBytes + 1) {
        s.deflater.Compress(s.strip.data(), s.stripFilled, false, s.file);
        s.stripFilled = 0;
    }
    SubFilter(rgb, s.rowBytes, s.strip.data() + s.stripFilled);
    s.stripFilled += s.rowBytes + 1;
    --s.rowsLeft;
}

unsigned PngRgbEncoder::WriteAllRows(const RowMaker& makeRow, unsigned threads, std::size_t minPieceBytes,
                                     ThreadLender* lender) {
    State& s = *m_state;
    if (s.failed() || s.rowsLeft != s.height) return 0;
    const std::size_t filteredRow = s.rowBytes + 1;
    const std::uint64_t total = std::uint64_t{filteredRow} * s.height;
    const std::uint64_t byBytes = total / std::max<std::size_t>(minPieceBytes, 1);
    const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(std::max(threads, 1u), byBytes));
    if (workers <= 1 || filteredRow > kMaxPieceBytes) {
        std::vector<std::uint8_t> row(s.rowBytes);
        for (std::uint32_t y = 0; y < s.height && !s.failed(); ++y) {
            makeRow(y, row.data());
            WriteRow(row.data());
        }
        return s.failed() ? 0 : 1;
    }

    // Pieces of at most kMaxPieceBytes and at least one row. Each thread takes the next piece,
    // filters and deflates it into buffers of its own, and appends it once every piece before it
    // is written, so a thread's buffers are reused from piece to piece.
    const std::uint64_t pieces = std::min<std::uint64_t>(
        std::max<std::uint64_t>(workers, (total + kMaxPieceBytes - 1) / kMaxPieceBytes), s.height);
    static const std::uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest
    s.deflater.Put(kZlibHeader, sizeof kZlibHeader, false, s.file);
    uLong adler = 1;
    Mutex mutex;
    ConditionVariable written;
    std::uint64_t nextToTake = 0;
    std::uint64_t nextToWrite = 0;
    bool stopped = false;
    std::exception_ptr failure;
    auto work = [&]() noexcept {
        PieceDeflater deflater;
        std::vector<std::uint8_t> row, strip;
        std::unique_lock lock(mutex);
        while (!stopped && nextToTake < pieces) {
            const std::uint64_t piece = nextToTake++;
            lock.unlock();
            bool ok = false;
            std::uint32_t pieceAdler = 1;
            std::uint64_t pieceBytes = 0;
            try {
                const auto firstRow = static_cast<std::uint32_t>(s.height * piece / pieces);
                const auto endRow = static_cast<std::uint32_t>(s.height * (piece + 1) / pieces);
                const std::uint32_t stripRows = static_cast<std::uint32_t>(
                    std::max<std::size_t>(1, kStripBytes / filteredRow));
                row.resize(s.rowBytes);
                strip.resize(filteredRow * stripRows);
                ok = deflater.Begin(std::size_t{endRow - firstRow} * filteredRow);
                for (std::uint32_t y = firstRow; ok && y < endRow;) {
                    const std::uint32_t stripEnd = std::min(endRow, y + stripRows);
                    std::uint8_t* at = strip.data();
                    for (; y < stripEnd; ++y, at += filteredRow) {
                        makeRow(y, row.data());
                        SubFilter(row.data(), s.rowBytes, at);
                    }
                    const std::size_t bytes = static_cast<std::size_t>(at - strip.data());
                    using Then = PieceDeflater::Then;
                    ok = deflater.Add(strip.data(), bytes,
                                      y < endRow           ? Then::morePiece
                                      : piece + 1 < pieces ? Then::nextPiece
                                                           : Then::imageEnd);
                    pieceAdler = Adler32(pieceAdler, strip.data(), bytes);
                    pieceBytes += bytes;
                }
            } catch (...) {
                lock.lock();
                if (!failure) failure = std::current_exception();
                stopped = true;
                written.notify_all();
                return;
            }
            lock.lock();
            written.wait(lock, [&] { return stopped || nextToWrite == piece; });
            if (stopped) return;
            if (!ok || s.failed()) {
                stopped = true;
            } else {
                s.deflater.Put(deflater.out(), deflater.used(), false, s.file);
                adler = adler32_combine(adler, pieceAdler, static_cast<z_off_t>(pieceBytes));
                ++nextToWrite;
            }
            written.notify_all();
        }
    };
    // A thread that cannot be had leaves its pieces to the others.
    NewThreads newThreads;
    (lender ? *lender : newThreads).Run(work, workers - 1);
    if (failure) std::rethrow_exception(failure);
    if (nextToWrite != pieces) {
        if (s.error.empty() && s.file.ok()) s.error = "PNG compression failed";
        return 0;
    }
    std::uint8_t trailer[4];
    PutBigEndian32(trailer, static_cast<std::uint32_t>(adler));
    s.deflater.Put(trailer, sizeof trailer, true, s.file);
    s.rowsLeft = 0;
    s.streamEnded = true;
    return s.failed() ? 0 : static_cast<unsigned>(pieces);
}

bool PngRgbEncoder::Finish() {
    State& s = *m_state;
    if (!s.failed() && s.rowsLeft != 0) s.error = "image ended early";
    if (!s.failed() && !s.streamEnded) {
        s.deflater.Compress(s.strip.data(), s.stripFilled, true, s.file);
        s.stripFilled = 0;
        if (!s.deflater.ok() && s.error.empty()) s.error = "PNG compression failed";
    }
    if (!s.error.empty()) {
        s.file.Discard();
        return false;
    }
    WriteChunk(s.file, "IEND", nullptr, 0);
    return s.file.Close();
}

std::string PngRgbEncoder::error() const {
    const State& s = *m_state;
    return s.file.ok() ? s.error : s.file.error();
}

const char* PngRgbEncoder::DeflateBackend() {
#ifdef QUORVEL_HAVE_ISAL
    return "ISA-L";
#else
    return "zlib";
#endif
}

}  // namespace quorvel
