// The three outputs of a conversion. Each writes its file completely and puts it in place (see
// OutputFile) before returning; one that could not be written completely leaves the earlier file
// of that name as it was and no temporary behind.
//
// Each reads image.rgb, the 32-bit floats of a full-float read, where it is set, and otherwise
// image.pixels' halves widened to float; the formats are the same for both.
#pragma once

#include "conversion/RgbaImage.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvel {

class ByteSink;

// What became of one output.
struct ExportResult {
    std::string error;  // the system's reason when the file could not be written; empty if it was
    bool ok() const { return error.empty(); }
};

// Text, "<base>_txt.txt": 8-bit text, every line ended by CR LF, no byte-order mark.
//   line 1:   "<width>;<height>"
//   line 2..: "<r>;<g>;<b>" for each pixel in row-major order, top row first, each sample as
//             "%f" prints the half widened to float ("0.099976", "-0.000000", "65504.000000"),
//             or the float widened to double ("1000000.000000", "3.141593").
// With `threads` above 1, large images are formatted and written by that many threads at once,
// each filling its own stretch of the file; the file is the same byte for byte.
ExportResult WriteTextExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& textPath, unsigned threads = 1);

// Binary, "<base>_bin.bytes", all little-endian, no magic, padding or trailer:
//   offset 0:        int32 width
//   offset 4:        int32 height
//   offset 8 + 12i:  float32 r, g, b of pixel i = y × width + x, the half widened bit for bit
//                    (or the float's own bits)
// The file is exactly 8 + 12 × width × height bytes.
// `threads` as for the text.
ExportResult WriteBinaryExport(const RgbaImage& image, std::int32_t width, std::int32_t height,
                               const std::string& binaryPath, unsigned threads = 1);

// Check image, "<base>_checkimage.png": an opaque 8-bit RGB PNG of width × height in which each
// channel is stretched on its own from its smallest to its largest sample:
//   value = trunc((v − min) / (max − min) × 255), in single precision in exactly that order,
// and 0 wherever that is not a number (a constant channel, NaN samples, infinite ranges).
// When `rangeSeconds` is given it receives the time spent finding the channel ranges. With
// `threads` above 1, a large image is filtered and compressed by that many threads at once (see
// PngRgbEncoder::WriteAllRows); the pixels are the same.
ExportResult WriteCheckImage(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const std::string& imagePath, double* rangeSeconds = nullptr, unsigned threads = 1);
// The same into `sink`, which it closes (or discards on failure).
ExportResult WriteCheckImage(const RgbaImage& image, std::int32_t width, std::int32_t height, ByteSink& sink,
                             double* rangeSeconds = nullptr, unsigned threads = 1);

// An output written while the frame is still being read: its pixels are appended in order, a
// stretch of them at a time, into its temporary; Finish() puts the file in place. Destroying it
// unfinished leaves the earlier file of that name as it was and no temporary behind. The bytes
// are exactly those of the whole-image function above for the same pixels.
class StreamedExport {
public:
    virtual ~StreamedExport() = default;
    virtual void Append(const Imf::Rgba* pixels, std::size_t count) = 0;
    virtual ExportResult Finish() = 0;
};
std::unique_ptr<StreamedExport> StartTextExport(const std::string& textPath, std::int32_t width, std::int32_t height);
std::unique_ptr<StreamedExport> StartBinaryExport(const std::string& binaryPath, std::int32_t width, std::int32_t height);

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
struct CheckImageRanges {
    ChannelRange red, green, blue;
    void Add(const Imf::Rgba* pixels, std::size_t count);
};

// The check image of `image` from ranges already found over all of its pixels.
ExportResult WriteCheckImage(const RgbaImage& image, std::int32_t width, std::int32_t height,
                             const CheckImageRanges& ranges, ByteSink& sink, unsigned threads = 1);

}  // namespace quorvel
