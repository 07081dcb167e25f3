// Writing an output's pixels in chunks, by one thread or by several at once, each filling its own
// stretch of the file: the loop that the text and binary outputs share.
#pragma once

#include "conversion/Exporters.h"
#include "conversion/ForkJoin.h"
#include "os/SystemError.h"
#include "os/OutputFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace quorvel {

// Below this many pixels a second thread costs more than it saves.
inline constexpr std::size_t kParallelFrom = std::size_t{1} << 16;

// Writes `headerSize` bytes of `header` to `file`, then pixels 0 to `count` - 1, then closes
// the file, and says what became of it.
//
// The pixels are formatted a chunk at a time: format(first, n, out) puts pixels first to
// first + n - 1 into `out`, which has room for n × `pixelRoom` bytes, and returns the end of
// what it put there. So `pixelRoom` is the most bytes a pixel can take, counting what format may
// touch beyond them; a chunk of them fills about one OutputFile buffer.
//
// With `threads` above 1, at least kParallelFrom pixels and positional writes on this platform,
// the pixels are split into `threads` parts, and each part is formatted on a thread of its own
// straight into its stretch of the file (so the system's copying of the bytes runs on every
// thread too). A stretch begins where the parts before it end, found first, also on every
// thread, with measure(first, n): the number of bytes format() makes of those pixels. The file
// is the same byte for byte as with one thread. A part that throws (no memory for its buffer,
// say) fails the whole output, with the system's words for the reason; with one thread, what
// format or the file throws is left to the caller.
template <typename Measure, typename Format>
ExportResult WriteChunked(OutputFile& file, const void* header, std::size_t headerSize, std::size_t count,
                          unsigned threads, std::size_t pixelRoom, Measure measure, Format format) {
    const std::size_t pixelsPerChunk = OutputFile::kBufferSize / pixelRoom;
    auto chunk = [&](std::size_t done, std::size_t n) { return n - done < pixelsPerChunk ? n - done : pixelsPerChunk; };
    file.Write(header, headerSize);

    const unsigned parts = threads > 1 && count >= kParallelFrom && OutputFile::SupportsWriteAt() ? threads : 1;
    if (parts == 1) {
        for (std::size_t done = 0; done < count && file.ok();) {
            const std::size_t step = chunk(done, count);
            file.Commit(format(done, step, file.Reserve(step * pixelRoom)));
            done += step;
        }
        file.Close();
        return {file.error()};
    }

    try {
        file.FlushBuffer();
        std::vector<std::uint64_t> offsets(parts + 1, 0);
        offsets[0] = headerSize;
        ForkJoin(count, parts, [&](unsigned part, std::size_t first, std::size_t n) {
            offsets[part + 1] = measure(first, n);
        });
        for (unsigned part = 0; part < parts; ++part) offsets[part + 1] += offsets[part];
        ForkJoin(count, parts, [&](unsigned part, std::size_t first, std::size_t n) {
            std::vector<char> buffer(pixelsPerChunk * pixelRoom);
            std::uint64_t offset = offsets[part];
            for (std::size_t done = 0; done < n && file.ok();) {
                const std::size_t step = chunk(done, n);
                const char* end = format(first + done, step, buffer.data());
                const auto size = static_cast<std::size_t>(end - buffer.data());
                file.WriteAt(offset, buffer.data(), size);
                offset += size;
                done += step;
            }
        });
    } catch (const std::exception& error) {
        file.Discard();
        return {FailureReason(error)};
    }
    file.Close();
    return {file.error()};
}

// An output whose pixels arrive in order, a stretch at a time (see StreamedExport), formatted as
// by WriteChunked on one thread: format(pixels, n, out) puts n pixels into `out`, which has room
// for n × `pixelRoom` bytes, and returns the end of what it put there.
template <typename Format>
class StreamedChunks final : public StreamedExport {
public:
    StreamedChunks(const std::string& path, const void* header, std::size_t headerSize, std::size_t pixelRoom,
                   Format format)
        : m_file(path), m_pixelRoom(pixelRoom), m_format(format) {
        m_file.Write(header, headerSize);
    }

    void Append(const Imf::Rgba* pixels, std::size_t count) override {
        const std::size_t pixelsPerChunk = OutputFile::kBufferSize / m_pixelRoom;
        for (std::size_t done = 0; done < count && m_file.ok();) {
            const std::size_t step = std::min(pixelsPerChunk, count - done);
            m_file.Commit(m_format(pixels + done, step, m_file.Reserve(step * m_pixelRoom)));
            done += step;
        }
    }

    ExportResult Finish() override {
        m_file.Close();
        return {m_file.error()};
    }

private:
    OutputFile m_file;
    const std::size_t m_pixelRoom;
    Format m_format;
};

}  // namespace quorvel
