// The image encoder: 8-bit RGB PNG files, fed one row at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel {

class OutputFile;

// Writes an opaque 8-bit RGB PNG of width × height to `path`, row 0 first. Rows are filtered and
// compressed as they arrive, so the encoder never holds more than a few rows; any width and
// height from 1 to 2^31 − 1 encode. The settings favour speed: one filter (Sub) and the fastest
// run-length deflate, which on rendered images costs about a ninth of libpng's default time for
// a file within a percent of the default size.
//
// Failures are kept, not thrown: after the first one every call does nothing, Finish() reports
// it, and the partial file is removed.
class PngRgbEncoder {
public:
    PngRgbEncoder(const std::string& path, std::uint32_t width, std::uint32_t height);
    ~PngRgbEncoder();
    PngRgbEncoder(const PngRgbEncoder&) = delete;
    PngRgbEncoder& operator=(const PngRgbEncoder&) = delete;

    // One row of width × 3 bytes, red, green, blue per pixel.
    void WriteRow(const std::uint8_t* rgb);

    // Ends the image and closes the file. True when the whole file was written; otherwise the
    // file is gone and error() says why.
    bool Finish();
    std::string error() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace quorvel
