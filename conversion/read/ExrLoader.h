// Reads one OpenEXR file into an RgbaImage: whole, or a strip of rows at a time.
#pragma once

#include "conversion/read/ChunkDecoder.h"
#include "conversion/read/InputErrors.h"
#include "conversion/RgbaImage.h"
#include "os/InputFile.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

class DebugOutput;
class InputFile;
struct ChannelSelection;

// OpenEXR's pool of threads, which only the library's C++ reader uses. A front end plans its
// size once, and the pool is started the first time a file is opened with that reader, so a run
// whose files the chunk decoder reads never starts it (some 2 ms for 8 threads). Without a plan
// the library's global thread count is used as it stands.
void PlanLibraryThreads(unsigned threads);

// The largest image we allocate, in pixels: 2^31 − 1.
inline constexpr std::uint64_t kMaxPixelCount = (std::uint64_t{1} << 31) - 1;

// From this many bytes of pixels on, an allocation is worth one or two chunks' extra decoding to
// avoid for a damaged file; below it the extra work would not pay (for a 4K frame stored in
// 256-line chunks it would be a fifth of the read).
inline constexpr std::uint64_t kFirstAndLastLinesFrom = std::uint64_t{256} << 20;

// Opens `path` with the library's planned thread count (or fewer, see CheckHeader), reads its data window into `image`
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
void ReadRgbaImage(const char* path, RgbaImage& image, std::int32_t& width, std::int32_t& height, DebugOutput& debug,
                   std::uint64_t firstAndLastLinesFrom = kFirstAndLastLinesFrom);

// The same for the part, layer and view of `selection` (see ChannelSelection; a default one
// reads as above), adding to `warnings` what a person should know about the channels read, such
// as that there is none of R, G and B. Names the file lacks throw SelectionError. Under
// selection.fullFloat, R, G and B may arrive in image.rgb instead of image.pixels.
void ReadRgbaImage(const char* path, const ChannelSelection& selection, RgbaImage& image, std::int32_t& width,
                   std::int32_t& height, DebugOutput& debug, std::vector<std::string>& warnings,
                   std::uint64_t firstAndLastLinesFrom = kFirstAndLastLinesFrom);

struct FrameReadOptions {
    const ChannelSelection* selection = nullptr;  // what is read; null: the default
    bool chunkDecoding = true;                    // decode with the chunk decoder where it takes the file
    bool announce = true;                         // send the "Importing" line
    std::uint64_t firstAndLastLinesFrom = kFirstAndLastLinesFrom;
    bool manyWriters = false;  // several threads decode strips at once (see AllocatePixelArray)
};

// A frame read a strip of rows at a time, so that its rows can be used while later ones decode;
// ReadRgbaImage reads every strip in order. The constructor does everything up to the pixels:
// opens and checks the file, sends the "Importing" line, allocates `image` (which must outlive
// the reader) and sets its size; it throws as ReadRgbaImage does. A full-float read fills
// image.rgb instead of image.pixels, a strip at a time as the others do, except for a file the
// chunk decoder takes, whose half R, G and B it keeps in image.pixels (widened, they would be
// written the same).
//
// The chunk decoder (see ChunkDecoder) may give up on a file that it took: in the constructor,
// when the first or last chunk cannot be decoded (DecoderGaveUp()), or later, when a strip cannot
// (ReadStrip() returns false). The file is then to be read again with the library's C++ reader
// (FrameReadOptions::chunkDecoding false), whose verdict and words count: see ReadFrame.
class RgbaFrameReader {
public:
    RgbaFrameReader(const char* path, RgbaImage& image, DebugOutput& debug, const FrameReadOptions& options = {});
    ~RgbaFrameReader();
    RgbaFrameReader(const RgbaFrameReader&) = delete;
    RgbaFrameReader& operator=(const RgbaFrameReader&) = delete;

    // True when the chunk decoder gave up on the file before any strip was read; nothing else of
    // the reader may then be used.
    bool DecoderGaveUp() const { return m_gaveUp; }

    const RgbaImage& Image() const { return m_image; }
    std::int32_t Width() const { return m_width; }
    // The input as it was at open.
    InputFileStamp Stamp() const;
    std::int32_t Height() const { return m_height; }
    // What a person should know about the channels read (see ReadRgbaImage), complete once every
    // strip is read: in the command line's words, or the dialog's.
    std::vector<std::string> Warnings(bool commandLine = true) const;

    // The strips, top to bottom: strip s holds rows [FirstRow(s), FirstRow(s) + RowCount(s)).
    unsigned Strips() const { return m_strips; }
    std::int32_t FirstRow(unsigned strip) const;
    std::int32_t RowCount(unsigned strip) const;

    // True when strips may be read on several threads at once (each with its own Worker); else
    // one at a time, in any order, while the library's own threads decode each strip's chunks.
    bool ReadsConcurrently() const;

    // One thread's state for reading strips.
    class Worker {
    public:
        ChunkDecoder::WorkerPtr chunks;  // for the chunk decoder only
        // Frees the state of a worker that reads no more strips; its buffers are a megabyte or
        // more a thread for a wide frame.
        void Release() { chunks.reset(); }
    };
    std::unique_ptr<Worker> NewWorker() const;
    // Reads one strip's rows into the image: false when the chunk decoder gave up on it. Throws
    // InputReadError, after which the image's contents are undefined; InputChanged from the strip
    // read last when the file is no longer as it was at open.
    bool ReadStrip(Worker& worker, unsigned strip);

    class Reader;  // the chunk decoder, the C++ reader, or its full-float read

private:
    std::unique_ptr<Reader> OpenReader(const char* path, const FrameReadOptions& options, int threads);
    void RefuseIfChanged() const;

    const std::string m_path;
    RgbaImage& m_image;
    std::unique_ptr<InputFile> m_file;  // every reader reads it
    std::unique_ptr<Reader> m_reader;
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::int32_t m_stripRows = 1;
    unsigned m_strips = 0;
    bool m_gaveUp = false;
    std::atomic<unsigned> m_stripsRead{0};
};

// The one way a frame is read: opens `path` with a reader of `options` (the chunk decoder where it
// takes the file) and calls read(reader), which reads its strips and returns false when
// ReadStrip() did. When the chunk decoder gives up, `again()` is called, and the file is opened
// and read once more by the library's C++ reader, without a second "Importing" line. Throws what
// the reader throws.
template <typename Read, typename Again>
void ReadFrame(const char* path, RgbaImage& image, DebugOutput& debug, FrameReadOptions options, Read read,
               Again again) {
    for (;;) {
        RgbaFrameReader reader(path, image, debug, options);
        if (!reader.DecoderGaveUp() && read(reader)) return;
        again();
        options.chunkDecoding = false;  // the C++ reader decides, in its own words
        options.announce = false;       // already sent
    }
}

}  // namespace quorvel
