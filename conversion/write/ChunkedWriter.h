// The text and binary outputs' shared loop: pixels formatted a chunk at a time straight into the
// output file's buffer.
#pragma once

#include "conversion/write/Exporters.h"
#include "os/OutputFile.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace quorvel {

// An Exporter that starts its file with `headerSize` bytes of `header` and formats each span as it
// comes: formatHalves(halves, n, out) or formatFloats(rgb, n, out) puts n pixels into `out`, which
// has room for n × `halfRoom` (or `floatRoom`) bytes, and returns the end of what it put there.
// So a room is the most bytes a pixel can take, counting what the format may touch beyond them;
// a chunk of pixels fills about one OutputFile buffer.
template <typename FormatHalves, typename FormatFloats>
class ChunkedExport final : public Exporter {
public:
    ChunkedExport(const std::string& path, const void* header, std::size_t headerSize, std::size_t halfRoom,
                  FormatHalves formatHalves, std::size_t floatRoom, FormatFloats formatFloats)
        : m_file(path),
          m_halfRoom(halfRoom),
          m_floatRoom(floatRoom),
          m_formatHalves(formatHalves),
          m_formatFloats(formatFloats) {
        m_file.Write(header, headerSize);
    }

    void Append(const PixelSpan& pixels) override {
        if (pixels.halves)
            Format(pixels.halves, 1, pixels.count, m_halfRoom, m_formatHalves);
        else
            Format(pixels.rgb, 3, pixels.count, m_floatRoom, m_formatFloats);
    }

    void Complete() override { m_file.FlushBuffer(); }

    ExportResult PutInPlace() override {
        m_file.Close();
        return {m_file.error()};
    }

private:
    template <typename Sample, typename Formatter>
    void Format(const Sample* samples, std::size_t perPixel, std::size_t count, std::size_t room, Formatter& format) {
        const std::size_t pixelsPerChunk = OutputFile::kBufferSize / room;
        for (std::size_t done = 0; done < count && m_file.ok();) {
            const std::size_t step = std::min(pixelsPerChunk, count - done);
            m_file.Commit(format(samples + perPixel * done, step, m_file.Reserve(step * room)));
            done += step;
        }
    }

    OutputFile m_file;
    const std::size_t m_halfRoom;
    const std::size_t m_floatRoom;
    FormatHalves m_formatHalves;
    FormatFloats m_formatFloats;
};

template <typename FormatHalves, typename FormatFloats>
std::unique_ptr<Exporter> MakeChunkedExport(const std::string& path, const void* header, std::size_t headerSize,
                                            std::size_t halfRoom, FormatHalves formatHalves, std::size_t floatRoom,
                                            FormatFloats formatFloats) {
    return std::make_unique<ChunkedExport<FormatHalves, FormatFloats>>(path, header, headerSize, halfRoom, formatHalves,
                                                                       floatRoom, formatFloats);
}

// Starts `exporter`, feeds it the whole of `image` and puts it in place.
inline ExportResult ExportWhole(std::unique_ptr<Exporter> exporter, const RgbaImage& image) {
    exporter->Append(PixelsOf(image));
    exporter->Complete();
    return exporter->PutInPlace();
}

}  // namespace quorvel
