// Reads one OpenEXR file, whole, into an RgbaImage.
#pragma once

#include "conversion/RgbaImage.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

class DebugOutput;
struct ChannelSelection;

// The file could not be opened or decoded; what() is the image library's own message, with
// `cannot read "<path>": ` put in front when the library did not name the file itself.
class InputReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The pixel array could not be had: 2^31 pixels or more, or more memory than the process can
// allocate. Distinct from a read failure, since the file itself may be fine.
class PixelAllocationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest image we allocate, in pixels: 2^31 − 1.
inline constexpr std::uint64_t kMaxPixelCount = (std::uint64_t{1} << 31) - 1;

// From this many bytes of pixels on, an allocation is worth one or two chunks' extra decoding to
// avoid for a damaged file; below it the extra work would not pay (for a 4K frame stored in
// 256-line chunks it would be a fifth of the read).
inline constexpr std::uint64_t kFirstAndLastLinesFrom = std::uint64_t{256} << 20;

// Opens `path` with the library's global thread count (or fewer, see CheckHeader), reads its data window into `image`
// (replacing any previous pixels) and sets width and height to its size. Sends
// "Importing: <width>;<height>\r\n" to `debug` once the size is known. Throws InputReadError or
// PixelAllocationError, whose messages name the file; on a read failure after the allocation,
// `image` holds an array of the right size with partly undefined contents.
//
// A damaged file fails at once instead of making anyone reserve gigabytes for it: a header that
// claims more than the file can hold (attributes, offset tables, chunks, samples, tiles) is
// refused before the library's C++ reader is asked to read it (CheckHeader), and
// an image of `firstAndLastLinesFrom` bytes of pixels or more has its first and last scan lines
// read into a single row before the whole image is allocated.
void ReadRgbaImage(const char* path, RgbaImage& image, std::int32_t& width, std::int32_t& height,
                   DebugOutput& debug, std::uint64_t firstAndLastLinesFrom = kFirstAndLastLinesFrom);

// The same for the part, layer and view of `selection` (see ChannelSelection; a default one
// reads as above), adding to `warnings` what a person should know about the channels read, such
// as that there is none of R, G and B. Names the file lacks throw SelectionError. Under
// selection.fullFloat, R, G and B may arrive in image.rgb instead of image.pixels.
void ReadRgbaImage(const char* path, const ChannelSelection& selection, RgbaImage& image, std::int32_t& width,
                   std::int32_t& height, DebugOutput& debug, std::vector<std::string>& warnings,
                   std::uint64_t firstAndLastLinesFrom = kFirstAndLastLinesFrom);

// The checks ReadRgbaImage makes of a file's headers before the library reads them, for readers
// of the headers alone: throws InputReadError for a file whose header claims more than it holds.
void RefuseDamagedHeader(const char* path);

}  // namespace quorvel
