// The decoded image that every exporter reads.
#pragma once

#include <ImfRgba.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel {

struct PixelArrayDeleter {
    void operator()(Imf::Rgba* pixels) const noexcept;
};
using PixelArray = std::unique_ptr<Imf::Rgba[], PixelArrayDeleter>;

// Room for `count` pixels, not initialised; throws std::bad_alloc when it cannot be had. With
// `largePages`, a large array is laid out for the system's large pages where it has them: a 4K
// frame is then some 30 page faults instead of 16,000. That pays where several threads write the
// array at once, and not where one does: on a virtual machine that hands freed memory back to its
// host, a fresh large page can take milliseconds to clear, which one thread then pays alone. On
// the benchmark's machine, with a second between runs, a 3840×2160 frame converted on all cores
// took 0.95× to 0.97× the time with large pages, and on one core 1.20× to 1.28×.
PixelArray AllocatePixelArray(std::size_t count, bool largePages = false);

struct FloatArrayDeleter {
    void operator()(float* samples) const noexcept;
};
using FloatArray = std::unique_ptr<float[], FloatArrayDeleter>;

// The same for `count` floats: a full-float frame's 12 bytes a pixel would otherwise be 24,000
// page faults for a 4K frame, taken by every decoding thread at once.
FloatArray AllocateFloatArray(std::size_t count, bool largePages = false);

// height rows of width pixels, row-major: pixel (x, y) is pixels[y × width + x], row 0 the top
// row of the file's data window, column 0 its left column. Only r, g and b are ever read.
// A full-float read (ChannelSelection::fullFloat) fills `rgb` instead of `pixels`: r, g and b of
// pixel i as 32-bit floats at rgb[3i], rgb[3i + 1] and rgb[3i + 2] (but a file of half R, G and B
// that the chunk decoder reads keeps `pixels`: widened, its halves would be written the same);
// the exporters read whichever is set.
struct RgbaImage {
    std::int32_t height = 0;
    std::int32_t width = 0;
    PixelArray pixels;
    FloatArray rgb;

    std::size_t PixelCount() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

// Has the memory of rows [first, first + count) of `image` (its pixels, or its rgb) made present
// before a thread writes them, on Windows, whose large pages need a privilege that processes do
// not have. Each strip's reader calls it, so the pages are made present on every decoding thread
// at once; there a page made present costs less than a page fault taken as it is first written
// (under Wine on the benchmark's virtual machine, a 4K ZIP frame's conversion takes 0.75x the CPU
// and 0.87x the time). On Linux the rows take their faults: made present there, an array in
// large pages converted slower, and one in small pages on one thread in 0.96x to 0.99x the time.
void PrepareRowsForWriting(const RgbaImage& image, std::int32_t first, std::int32_t count) noexcept;

}  // namespace quorvel
