/*
 * Writes 8-bit RGB rows as a PNG, to a file it opens itself or to a sink the caller supplies.
 * Start checks the size and writes the signature and IHDR; WriteRow filters each row into a strip
 * buffer, and a full strip goes through the Deflater, which cuts the zlib stream into IDAT chunks.
 * Finish must come last, after exactly the promised number of rows: it ends the stream, writes
 * IEND and closes the output. Errors are held in the shared State, so rows arriving after a
 * recorded failure are ignored and Finish reports it.
 */
#include "conversion/PngEncoder.h"

#include "os/OutputFile.h"

#include <zlib.h>
#ifdef QUORVEL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cstring>
#include <vector>

namespace quorvel {

namespace {

constexpr std::size_t kStripBytes = 256 * 1024;  // filtered rows gathered before deflating
constexpr std::size_t kChunkBytes = 256 * 1024;  // the largest IDAT chunk we write

// PNG stores its integers most significant byte first, whatever the machine's order: a width of
// 1920 (0x780) becomes 00 00 07 80.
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
    // The CRC runs on from the type into the data and leaves out the length, as PNG requires.
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32_z(crc, data, size);
    std::uint8_t tail[4];
    PutBigEndian32(tail, static_cast<std::uint32_t>(crc));
    file.Write(head, sizeof head);
    if (size > 0) file.Write(data, size);
    file.Write(tail, sizeof tail);
}

}  // namespace

// Turns the filtered scan lines into one zlib stream, handing finished IDAT chunks to the file.
class PngRgbEncoder::Deflater {
public:
    Deflater() : m_chunk(kChunkBytes) {
#ifdef QUORVEL_HAVE_ISAL
        isal_deflate_init(&m_stream);
        // ISA-L's level 1 works in a buffer the caller provides. The stream keeps a pointer into
        // this vector, so it must not be resized while the stream is in use.
        m_levelBuffer.resize(ISAL_DEF_LVL1_DEFAULT);
        m_stream.level = 1;
        m_stream.level_buf = m_levelBuffer.data();
        m_stream.level_buf_size = static_cast<std::uint32_t>(m_levelBuffer.size());
        m_stream.gzip_flag = IGZIP_ZLIB;
        m_ok = true;
#else
        // Z_RLE looks only for runs of a repeated byte, which is quick and suits filtered rows,
        // where flat areas become zeros. 15 window bits select the zlib wrapper PNG needs.
        m_ok = deflateInit2(&m_stream, 1, Z_DEFLATED, 15, 8, Z_RLE) == Z_OK;
        // Kept apart from m_ok, which a later compression error clears although deflateEnd must
        // still release the stream.
        m_initialised = m_ok;
#endif
    }

    ~Deflater() {
#ifndef QUORVEL_HAVE_ISAL
        if (m_initialised) deflateEnd(&m_stream);
#endif
    }

    bool ok() const { return m_ok; }

    // Compresses `size` bytes; `last` ends the stream and flushes everything.
    void Compress(const std::uint8_t* data, std::size_t size, bool last, ByteSink& file) {
        if (!m_ok) return;
#ifdef QUORVEL_HAVE_ISAL
        // ISA-L counts in 32 bits; feed at most 1 GiB at a time.
        do {
            const std::size_t part = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
            m_stream.next_in = const_cast<std::uint8_t*>(data);
            m_stream.avail_in = static_cast<std::uint32_t>(part);
            data += part;
            size -= part;
            // Set only with the final part of the final call; any earlier and the stream would end
            // before all its data was in.
            m_stream.end_of_stream = last && size == 0;
            m_stream.flush = NO_FLUSH;
            do {
                m_stream.next_out = m_chunk.data() + m_filled;
                m_stream.avail_out = static_cast<std::uint32_t>(m_chunk.size() - m_filled);
                if (isal_deflate(&m_stream) != COMP_OK) {
                    m_ok = false;
                    return;
                }
                m_filled = m_chunk.size() - m_stream.avail_out;
                // Emptying a full chunk at once keeps m_filled below the chunk size, so the next
                // call has room to write.
                if (m_filled == m_chunk.size()) Emit(file);
            } while (m_stream.avail_in > 0 || (m_stream.end_of_stream && m_stream.internal_state.state != ZSTATE_END));
        } while (size > 0);
#else
        // zlib advances next_in as it reads, so it is set once and only avail_in is refilled for
        // each part.
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = 0;
        for (;;) {
            if (m_stream.avail_in == 0 && size > 0) {
                const std::size_t part = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
                m_stream.avail_in = static_cast<uInt>(part);
                size -= part;
            }
            const int flush = last && size == 0 ? Z_FINISH : Z_NO_FLUSH;
            m_stream.next_out = m_chunk.data() + m_filled;
            m_stream.avail_out = static_cast<uInt>(m_chunk.size() - m_filled);
            const int result = deflate(&m_stream, flush);
            if (result == Z_STREAM_ERROR) {
                m_ok = false;
                return;
            }
            m_filled = m_chunk.size() - m_stream.avail_out;
            if (m_filled == m_chunk.size()) Emit(file);
            // When finishing, consumed input is not enough: output may still be pending, so the
            // loop runs until Z_STREAM_END. Otherwise it stops once all input is taken, and zlib
            // may hold some back for the next call.
            if (flush == Z_FINISH ? result == Z_STREAM_END : (m_stream.avail_in == 0 && size == 0)) break;
        }
#endif
        // Without `last`, a partly filled chunk stays in m_chunk and the next call appends to it,
        // so IDAT boundaries do not follow strip boundaries.
        if (last && m_filled > 0) Emit(file);
    }

private:
    void Emit(ByteSink& file) {
        WriteChunk(file, "IDAT", m_chunk.data(), m_filled);
        m_filled = 0;
    }

    std::vector<std::uint8_t> m_chunk;
    std::size_t m_filled = 0;
    bool m_ok = false;
#ifdef QUORVEL_HAVE_ISAL
    isal_zstream m_stream;
    std::vector<std::uint8_t> m_levelBuffer;
#else
    z_stream m_stream{};
    bool m_initialised = false;
#endif
};

struct PngRgbEncoder::State {
    explicit State(const std::string& path) : ownFile(std::make_unique<OutputFile>(path)), file(*ownFile) {}
    explicit State(ByteSink& sink) : file(sink) {}

    // Declared before `file`, which is bound to it: members are initialised in declaration order.
    // Null when the caller supplied the sink.
    std::unique_ptr<OutputFile> ownFile;
    ByteSink& file;
    Deflater deflater;
    std::size_t rowBytes = 0;       // 3 × width
    std::uint32_t rowsLeft = 0;
    std::vector<std::uint8_t> strip;  // filtered rows: filter byte, then the row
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
    // PNG limits each dimension to 2^31 - 1 and forbids zero. On this return nothing has been
    // written and rowsLeft is still 0.
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
        s.error = "image size cannot be stored as PNG";
        return;
    }
    if (!s.deflater.ok()) {
        s.error = "cannot start the PNG encoder";
        return;
    }
    s.rowBytes = std::size_t{width} * 3;
    s.rowsLeft = height;
    // A strip must hold at least one row with its filter byte, so very wide images get a larger
    // buffer.
    s.strip.resize(std::max(kStripBytes, s.rowBytes + 1));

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

void PngRgbEncoder::WriteRow(const std::uint8_t* rgb) {
    State& s = *m_state;
    if (s.failed() || s.rowsLeft == 0) return;
    // Rows are never split between strips. At width 1000 a row takes 3001 bytes, so 87 rows fill
    // 261087 of 262144 and the 88th triggers compression first.
    if (s.strip.size() - s.stripFilled < s.rowBytes + 1) {
        s.deflater.Compress(s.strip.data(), s.stripFilled, false, s.file);
        s.stripFilled = 0;
    }
    // Sub: each byte minus the same channel of the pixel to its left.
    std::uint8_t* out = s.strip.data() + s.stripFilled;
    // Filter type 1 is Sub; the decoder reads this byte to know how to undo the row.
    out[0] = 1;
    ++out;
    const std::size_t n = s.rowBytes;
    for (std::size_t i = 0; i < 3 && i < n; ++i) out[i] = rgb[i];
    // The difference wraps modulo 256, and the decoder's addition wraps back: 10 after 250 is
    // stored as 16. The first pixel has no left neighbour and is stored unchanged.
    for (std::size_t i = 3; i < n; ++i) out[i] = static_cast<std::uint8_t>(rgb[i] - rgb[i - 3]);
    s.stripFilled += n + 1;
    --s.rowsLeft;
}

bool PngRgbEncoder::Finish() {
    State& s = *m_state;
    if (!s.failed() && s.rowsLeft != 0) s.error = "image ended early";
    if (!s.failed()) {
        // The last strip is still in the buffer here, since WriteRow compresses only when the next
        // row does not fit.
        s.deflater.Compress(s.strip.data(), s.stripFilled, true, s.file);
        s.stripFilled = 0;
        // WriteRow does not look at the deflater's state, so a compression failure in an earlier
        // strip also surfaces here.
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
    // The sink's own error takes precedence over the encoder's.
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
