// The three outputs of a conversion. Each is an Exporter: started on its file, handed the frame's
// pixels in order (all at once or a strip at a time, the bytes are the same), completed and then
// put in place (see OutputFile): an output that could not be written completely leaves the
// earlier file of that name as it was and no temporary behind.
//
// The pixels come as a PixelSpan: the halves of an ordinary read widened to float, or the 32-bit
// floats of a full-float read; the formats are the same for both.
#pragma once

#include "conversion/RgbaImage.h"
#include "os/Threads.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvel {

// What became of one output.
struct ExportResult {
    std::string error;  // the system's reason when the file could not be written; empty if it was
    bool ok() const { return error.empty(); }
};

// `count` pixels in row-major order: halves at `halves`, or, from a full-float read, r, g and b of
// pixel i as 32-bit floats at rgb[3i], rgb[3i + 1] and rgb[3i + 2]. Exactly one is set.
struct PixelSpan {
    const Imf::Rgba* halves = nullptr;
    const float* rgb = nullptr;
    std::size_t count = 0;

    // Pixels [first, first + n) of this span.
    PixelSpan Part(std::size_t first, std::size_t n) const {
        return {halves ? halves + first : nullptr, rgb ? rgb + 3 * first : nullptr, n};
    }
};

// The whole frame of `image`: image.rgb where it is set, else image.pixels.
PixelSpan PixelsOf(const RgbaImage& image);

// One output being written. Append() takes the frame's pixels in order, every one exactly once;
// once all are in, Complete() writes what is left into the temporary (the check image is made
// there) and PutInPlace() renames it over the output's path. Any of them may be skipped after a
// failure, which the result reports; destroying an exporter that was not put in place leaves the
// earlier file as it was and no temporary. What they throw (no memory, say) fails the output.
class Exporter {
public:
    virtual ~Exporter() = default;
    virtual void Append(const PixelSpan& pixels) = 0;
    virtual void Complete() = 0;
    virtual ExportResult PutInPlace() = 0;
};

// Text, "<base>_txt.txt": 8-bit text, every line ended by CR LF, no byte-order mark.
//   line 1:   "<width>;<height>"
//   line 2..: "<r>;<g>;<b>" for each pixel in row-major order, top row first, each sample as
//             "%f" prints the half widened to float ("0.099976", "-0.000000", "65504.000000"),
//             or the float widened to double ("1000000.000000", "3.141593").
// A long span is formatted by up to `helpers` threads of `lender` beside Append()'s own; the
// bytes are the same.
std::unique_ptr<Exporter> StartTextExport(const std::string& textPath, std::int32_t width, std::int32_t height,
                                          ThreadLender* lender = nullptr, unsigned helpers = 0);

// Binary, "<base>_bin.bytes", all little-endian, no magic, padding or trailer:
//   offset 0:        int32 width
//   offset 4:        int32 height
//   offset 8 + 12i:  float32 r, g, b of pixel i = y × width + x, the half widened bit for bit
//                    (or the float's own bits)
// The file is exactly 8 + 12 × width × height bytes.
std::unique_ptr<Exporter> StartBinaryExport(const std::string& binaryPath, std::int32_t width, std::int32_t height);

// Check image, "<base>_checkimage.png": an opaque 8-bit RGB PNG of width × height in which each
// channel is stretched on its own from its smallest to its largest sample:
//   value = trunc((v − min) / (max − min) × 255), in single precision in exactly that order,
// and 0 wherever that is not a number (a constant channel, NaN samples, infinite ranges).
// Append() finds the ranges; Complete() encodes the rows of `frame`, the whole frame (which must
// outlive the exporter, all of it decoded by then), filtered and compressed by up to `threads`
// threads at once for a large image (see PngRgbEncoder::WriteAllRows), those beside Complete()'s
// from `lender` (or started for the occasion); the pixels are the same. A non-empty
// `sourceRecord` is kept in a tEXt chunk named kSourceRecordKeyword (see
// conversion/SourceRecord.h); the pixels do not change.
std::unique_ptr<Exporter> StartCheckImage(const std::string& imagePath, std::int32_t width, std::int32_t height,
                                          const PixelSpan& frame, unsigned threads = 1,
                                          const std::string& sourceRecord = {}, ThreadLender* lender = nullptr);
inline constexpr const char* kSourceRecordKeyword = "Quorvel source";

// One output of the whole frame at once: started, fed every pixel, completed and put in place.
ExportResult WriteTextExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& textPath);
ExportResult WriteBinaryExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                               const std::string& binaryPath);
ExportResult WriteCheckImage(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& imagePath, unsigned threads = 1);

// Each channel's smallest and largest sample, for the check image. The start values make the
// first sample set both; NaN fails both comparisons and never moves a range.
struct ChannelRange {
    float min = FLT_MAX;
    float max = -FLT_MAX;

    void Add(float v) {
        if (v > max) max = v;
        if (v < min) min = v;
    }
};

}  // namespace quorvel
