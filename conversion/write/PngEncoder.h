// The image encoder: 8-bit RGB PNG files, fed one row at a time.
#pragma once

#include "os/Threads.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel {

class ByteSink;

// Writes an opaque 8-bit RGB PNG of width × height to `path`, row 0 first. Rows are filtered and
// compressed in strips as they arrive, so the encoder holds a few hundred kilobytes whatever the
// image size; any width and height from 1 to 2^31 − 1 encode.
//
// Every row gets the Sub filter, and the data is deflated at the fastest setting of ISA-L where
// the build has it (about 0.06 s for a 3840 × 2160 image) and of zlib with its run-length
// strategy otherwise (about five times slower for a file within a few percent of the size);
// WriteAllRows() deflates a large image in pieces on several threads.
// The PNG is framed here: signature, IHDR, any tEXt chunks, IDAT chunks of at most 256 KiB, IEND.
//
// Failures are kept, not thrown: after the first one every call does nothing, Finish() reports
// it, and the partial file is removed.
class PngRgbEncoder {
public:
    PngRgbEncoder(const std::string& path, std::uint32_t width, std::uint32_t height);
    // Writes into `sink` instead, which must outlive the encoder.
    PngRgbEncoder(ByteSink& sink, std::uint32_t width, std::uint32_t height);
    ~PngRgbEncoder();
    PngRgbEncoder(const PngRgbEncoder&) = delete;
    PngRgbEncoder& operator=(const PngRgbEncoder&) = delete;

    // A tEXt chunk of PNG's own metadata, `keyword` (1 to 79 printable Latin-1 characters) and
    // `text` (Latin-1, no NUL); before the first row only. The pixels are not affected.
    void AddText(const std::string& keyword, const std::string& text);

    // One row of width × 3 bytes, red, green, blue per pixel.
    void WriteRow(const std::uint8_t* rgb);

    // Puts row y's width × 3 bytes at `rgb`; called for different rows on different threads at
    // once.
    using RowMaker = std::function<void(std::uint32_t y, std::uint8_t* rgb)>;
    // The filtered rows of a large image are deflated in pieces of at least `minPieceBytes`
    // (default: where a piece of its own starts to pay), up to `threads` pieces at once, each on
    // its own thread and on its own (ending on a byte boundary, the last with the final block),
    // joined in order into the one zlib stream with the pieces' Adler-32 sums combined. The pixels
    // are those of WriteRow() row by row, the file within a fraction of a percent of its size.
    // Where a second piece starts to pay, measured with the encoder's micro-benchmark on two
    // shared cores (the fastest of 9 runs, 3840-pixel rows): two pieces on two threads took
    // 0.94 ms against 1.22 ms on one for 32 rows (369 KB), 1.94 against 2.21 ms for 64 rows and
    // 5.9 against 8.3 ms for 256, and cost about 0.3 ms of CPU more than one piece at every size.
    // Break-even is near 100 KB a piece on idle cores; 512 KiB keeps a margin for busy ones.
    static constexpr std::size_t kMinPieceBytes = std::size_t{512} << 10;
    // Writes every row, from row 0, instead of WriteRow(); then Finish(). A smaller image, or one
    // thread, is written row by row. The threads beside the caller's come from `lender` (threads
    // started for the occasion when it is null). Returns the number of pieces the stream was
    // deflated in (0 after a failure).
    unsigned WriteAllRows(const RowMaker& makeRow, unsigned threads, std::size_t minPieceBytes = kMinPieceBytes,
                          ThreadLender* lender = nullptr);

    // Ends the image and closes the file. True when the whole file was written; otherwise the
    // file is gone and error() says why.
    bool Finish();
    std::string error() const;

    // The deflate implementation this build uses, for the record: "ISA-L" or "zlib".
    static const char* DeflateBackend();

private:
    void Start(std::uint32_t width, std::uint32_t height);

    class Deflater;
    class PieceDeflater;
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace quorvel
