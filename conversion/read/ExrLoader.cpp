#include "conversion/read/ExrLoader.h"

#include "os/DebugOutput.h"
#include "conversion/read/ExrChannels.h"
#include "conversion/read/ExrHeaderCheck.h"
#include "os/InputFile.h"

#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <OpenEXRConfig.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

namespace quorvel {

namespace {

void CheckPixelCount(const char* path, std::int64_t width, std::int64_t height) {
    // Both factors are positive 32-bit values here, so the product fits in 64 bits.
    const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (count > kMaxPixelCount) throw PixelAllocationError(NoMemoryForPixels(path, width, height));
}

PixelArray AllocatePixels(const char* path, std::int64_t width, std::int64_t height, bool largePages) {
    try {
        return AllocatePixelArray(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), largePages);
    } catch (const std::bad_alloc&) {
        throw PixelAllocationError(NoMemoryForPixels(path, width, height));
    }
}

// A file cut short, or one whose header claims far more scan lines than it holds, lacks its
// first or its last scan lines, depending on the order it was written in. Reading just those
// two into a single row (a y stride of 0 lands every line there) costs one or two chunks'
// decoding and makes such a file fail before the whole image is allocated: for a damaged header
// claiming 46340 x 46340 pixels the allocation alone reserves 17 GB, which Windows commits and
// AddressSanitizer shadows with 2 GB of touched memory. A file that fails here would fail the
// full read as well, so nothing readable is refused.
void ReadFirstAndLastLines(Imf::RgbaInputFile& file, const Imath::Box2i& window, std::int32_t width) {
    std::unique_ptr<Imf::Rgba[]> row;
    try {
        row = std::make_unique_for_overwrite<Imf::Rgba[]>(static_cast<std::size_t>(width));
    } catch (const std::bad_alloc&) {
        return;  // then the whole image cannot be had either, which the allocation reports
    }
    const std::intptr_t origin = reinterpret_cast<std::intptr_t>(row.get()) -
                                 static_cast<std::intptr_t>(std::int64_t{window.min.x} *
                                                            static_cast<std::int64_t>(sizeof(Imf::Rgba)));
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, 0);
    file.readPixels(window.min.y);
    if (window.max.y != window.min.y) file.readPixels(window.max.y);
}

void Announce(DebugOutput& debug, std::int32_t width, std::int32_t height) {
    char line[1024];
    std::snprintf(line, sizeof line, "Importing: %i;%i\r\n", width, height);
    debug.Write(line);
}

}  // namespace

namespace {

// How many rows a strip holds. The chunk decoder's strips are whole chunks of some 64 K pixels,
// so that a strip's rows are soon ready for use; the C++ reader's are whole multiples of 64 rows
// (the usual heights of chunks and tiles, so that no chunk is decoded for two strips) of some
// 512 K pixels, so that its threads have several chunks of each strip to share.
std::int32_t StripRowsFor(std::int32_t width, std::int32_t height, std::int64_t targetPixels, std::int64_t unit) {
    std::int64_t units = (targetPixels / width + unit - 1) / unit;
    if (units < 1) units = 1;
    const std::int64_t rows = units * unit;
    return static_cast<std::int32_t>(rows < height ? rows : height);
}

}  // namespace

// One of the readers a frame is read by, open on the file: its size once open, then the frame's
// first and last lines read to find a damaged file early, then the frame made ready for its rows,
// then the rows a strip at a time.
class RgbaFrameReader::Reader {
public:
    virtual ~Reader() = default;
    std::int32_t Width() const { return m_width; }
    std::int32_t Height() const { return m_height; }
    // The bytes a pixel takes in the image: from FrameReadOptions::firstAndLastLinesFrom bytes on,
    // ReadEdgeLines() is called before Prepare().
    virtual std::uint64_t PixelBytes() const { return sizeof(Imf::Rgba); }
    // Reads the first and last lines into a buffer of their own; false when the chunk decoder
    // gives up on them.
    virtual bool ReadEdgeLines(const char* path) = 0;
    // Allocates `image` (in large pages or not, see AllocatePixelArray) and readies it for
    // ReadRows().
    virtual void Prepare(RgbaImage& image, const char* path, bool largePages) = 0;
    virtual std::int32_t StripRows() const = 0;
    virtual bool ReadsConcurrently() const { return false; }
    // Gives a worker what this reader needs of it.
    virtual void Equip(Worker&) const {}
    // Rows [first, end) into the image prepared; false when the chunk decoder gives up on them.
    virtual bool ReadRows(Worker& worker, std::int32_t first, std::int32_t end, const std::string& path) = 0;
    virtual std::vector<std::string> Warnings(bool) const { return {}; }

protected:
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
};

namespace {

// The chunk decoder, on an ordinary scan-line file, into image.pixels.
class ChunkReader final : public RgbaFrameReader::Reader {
public:
    explicit ChunkReader(std::unique_ptr<ChunkDecoder> chunks) : m_chunks(std::move(chunks)) {
        m_width = m_chunks->Width();
        m_height = m_chunks->Height();
    }

    // The first and the last chunk, into a buffer of one chunk.
    bool ReadEdgeLines(const char* path) override {
        std::unique_ptr<Imf::Rgba[]> rows;
        try {
            rows = std::make_unique_for_overwrite<Imf::Rgba[]>(static_cast<std::size_t>(m_width) *
                                                               static_cast<std::size_t>(m_chunks->LinesPerChunk()));
        } catch (const std::bad_alloc&) {
            throw PixelAllocationError(NoMemoryForPixels(path, m_width, m_height));
        }
        const auto worker = m_chunks->NewWorker();
        return m_chunks->Decode(*worker, 0, rows.get()) &&
               m_chunks->Decode(*worker, m_chunks->Chunks() - 1, rows.get());
    }

    void Prepare(RgbaImage& image, const char* path, bool largePages) override {
        image.pixels = AllocatePixels(path, m_width, m_height, largePages);
        m_pixels = image.pixels.get();
    }

    std::int32_t StripRows() const override {
        return StripRowsFor(m_width, m_height, std::int64_t{1} << 16, m_chunks->LinesPerChunk());
    }
    bool ReadsConcurrently() const override { return true; }
    void Equip(RgbaFrameReader::Worker& worker) const override { worker.chunks = m_chunks->NewWorker(); }

    bool ReadRows(RgbaFrameReader::Worker& worker, std::int32_t first, std::int32_t end, const std::string&) override {
        for (int chunk = first / m_chunks->LinesPerChunk();
             chunk < m_chunks->Chunks() && m_chunks->FirstRow(chunk) < end; ++chunk) {
            Imf::Rgba* rows = m_pixels +
                              static_cast<std::size_t>(m_chunks->FirstRow(chunk)) * static_cast<std::size_t>(m_width);
            if (!m_chunks->Decode(*worker.chunks, chunk, rows)) return false;
        }
        return true;
    }

private:
    std::unique_ptr<ChunkDecoder> m_chunks;
    Imf::Rgba* m_pixels = nullptr;
};

// The library's C++ reader on the chosen part, layer and view.
class LibraryReader : public RgbaFrameReader::Reader {
public:
    LibraryReader(std::unique_ptr<SelectedInput> input, const char* path) : m_input(std::move(input)) {
        m_window = m_input->DataWindow();
        // Computed in 64 bits: an inverted or damaged window must not wrap into a plausible size.
        const std::int64_t fullWidth = std::int64_t{m_window.max.x} - m_window.min.x + 1;
        const std::int64_t fullHeight = std::int64_t{m_window.max.y} - m_window.min.y + 1;
        if (fullWidth < 1 || fullHeight < 1 || fullWidth > INT32_MAX || fullHeight > INT32_MAX)
            throw InputReadError("invalid data window in " + Quoted(path));
        m_width = static_cast<std::int32_t>(fullWidth);
        m_height = static_cast<std::int32_t>(fullHeight);
    }

    bool ReadEdgeLines(const char*) override {
        ReadFirstAndLastLines(m_input->Rgba(), m_window, m_width);
        return true;
    }

    void Prepare(RgbaImage& image, const char* path, bool largePages) override {
        image.pixels = AllocatePixels(path, m_width, m_height, largePages);
        m_pixels = image.pixels.get();
        // The frame buffer's origin is the file's pixel (0, 0), which lies outside the array
        // whenever the data window does not start there; the library only ever touches the
        // window. The offset is formed in 64 bits and applied to an integer address, since
        // min.y × width overflows 32 bits for real windows.
        const std::intptr_t origin = reinterpret_cast<std::intptr_t>(image.pixels.get()) -
                                     static_cast<std::intptr_t>(
                                         (std::int64_t{m_window.min.x} + std::int64_t{m_window.min.y} * m_width) *
                                         static_cast<std::int64_t>(sizeof(Imf::Rgba)));
        m_input->Rgba().setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<std::size_t>(m_width));
    }

    std::int32_t StripRows() const override { return StripRowsFor(m_width, m_height, std::int64_t{1} << 19, 64); }

    bool ReadRows(RgbaFrameReader::Worker&, std::int32_t first, std::int32_t end, const std::string& path) override {
        try {
            m_input->Rgba().readPixels(m_window.min.y + first, m_window.min.y + end - 1);
        } catch (const std::exception& error) {
            throw InputReadError(MessageNamingFile(path, error.what()));
        }
        m_input->CountInfinite(m_pixels + static_cast<std::size_t>(first) * static_cast<std::size_t>(m_width),
                               static_cast<std::size_t>(end - first) * static_cast<std::size_t>(m_width));
        return true;
    }

    std::vector<std::string> Warnings(bool commandLine) const override { return m_input->Warnings(commandLine); }

protected:
    std::unique_ptr<SelectedInput> m_input;
    Imath::Box2i m_window;
    const Imf::Rgba* m_pixels = nullptr;
};

// The library's C++ reader reading R, G and B as 32-bit floats into image.rgb, a strip at a time
// (SelectedInput's float read).
class FloatReader final : public LibraryReader {
public:
    using LibraryReader::LibraryReader;
    std::uint64_t PixelBytes() const override { return 3 * sizeof(float); }
    bool ReadEdgeLines(const char*) override {
        m_input->ReadFloatEdgeLines();
        return true;
    }
    void Prepare(RgbaImage& image, const char* path, bool largePages) override {
        try {
            image.rgb = AllocateFloatArray(3 * static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height),
                                           largePages);
        } catch (const std::bad_alloc&) {
            throw PixelAllocationError(NoMemoryForPixels(path, m_width, m_height));
        }
        m_input->SetFloatRows(image.rgb.get());
    }
    bool ReadRows(RgbaFrameReader::Worker&, std::int32_t first, std::int32_t end, const std::string& path) override {
        try {
            m_input->ReadFloatRows(first, end);
        } catch (const std::exception& error) {
            throw InputReadError(MessageNamingFile(path, error.what()));
        }
        return true;
    }
};

struct LibraryPool {
    std::atomic<int> planned{-1};  // none yet
    std::once_flag started;
};

LibraryPool& Pool() {
    static LibraryPool pool;
    return pool;
}

// The thread count the library's reader is opened with.
int LibraryThreads() {
    const int planned = Pool().planned;
    return planned >= 0 ? planned : Imf::globalThreadCount();
}

// Starts the planned pool, once. Where its threads cannot be started, the files decode on their
// own threads instead.
void StartLibraryThreads() {
    const int planned = Pool().planned;
    if (planned < 0) return;
    std::call_once(Pool().started, [planned] {
        try {
            Imf::setGlobalThreadCount(planned);
        } catch (const std::exception&) {
            try {
                Imf::setGlobalThreadCount(0);
            } catch (const std::exception&) {}
        }
    });
}

}  // namespace

void PlanLibraryThreads(unsigned threads) { Pool().planned = static_cast<int>(threads); }

RgbaFrameReader::RgbaFrameReader(const char* path, RgbaImage& image, DebugOutput& debug,
                                 const FrameReadOptions& options)
    : m_path(path), m_image(image) {
    try {
        m_file = OpenInput(path);
        const HeaderVerdict verdict = CheckHeader(*m_file, LibraryThreads());
        if (!verdict.refusal.empty()) {
            // An image too large to allocate says so, whatever else is wrong with the file, and
            // like any allocation failure it follows the line that gives the size.
            if (verdict.width > 0 && verdict.height > 0 && verdict.width <= INT32_MAX && verdict.height <= INT32_MAX &&
                static_cast<std::uint64_t>(verdict.width) * static_cast<std::uint64_t>(verdict.height) >
                    kMaxPixelCount) {
                if (options.announce)
                    Announce(debug, static_cast<std::int32_t>(verdict.width),
                             static_cast<std::int32_t>(verdict.height));
                CheckPixelCount(path, verdict.width, verdict.height);
            }
            throw InputReadError(verdict.refusal);
        }

        m_reader = OpenReader(path, options, verdict.threads);
        m_width = m_reader->Width();
        m_height = m_reader->Height();
        if (options.announce) Announce(debug, m_width, m_height);
        CheckPixelCount(path, m_width, m_height);

        const bool probe = m_reader->PixelBytes() * static_cast<std::uint64_t>(m_width) *
                               static_cast<std::uint64_t>(m_height) >=
                           options.firstAndLastLinesFrom;
        if (probe && !m_reader->ReadEdgeLines(path)) {
            m_gaveUp = true;
            return;
        }
        image.pixels.reset();
        image.rgb.reset();
        m_reader->Prepare(image, path, options.manyWriters);
        image.width = m_width;
        image.height = m_height;
        m_stripRows = m_reader->StripRows();
        m_strips = static_cast<unsigned>((std::int64_t{m_height} + m_stripRows - 1) / m_stripRows);
    } catch (const InputReadError&) {
        throw;
    } catch (const PixelAllocationError&) {
        throw;
    } catch (const std::exception& error) {
        // The library's words, whatever it threw: a damaged file may even make it run out of
        // memory, and that is a failure of this file, not of ours.
        throw InputReadError(MessageNamingFile(path, error.what()));
    }
}

std::unique_ptr<RgbaFrameReader::Reader> RgbaFrameReader::OpenReader(const char* path, const FrameReadOptions& options,
                                                                     int threads) {
    const ChannelSelection defaultSelection;
    const ChannelSelection& selection = options.selection ? *options.selection : defaultSelection;
    // The chunk decoder reads only the default channels, and only the files it takes: those of
    // half R, G and B. A full-float read of such a file keeps its halves: the float widened from
    // a half is written exactly as the half is, so the outputs are the same byte for byte, and
    // the exporters' half paths cost less.
    ChannelSelection asHalves = selection;
    asHalves.fullFloat = false;
    if (options.chunkDecoding && asHalves.IsDefault())
        if (auto chunks = ChunkDecoder::Open(*m_file)) return std::make_unique<ChunkReader>(std::move(chunks));
    StartLibraryThreads();
    auto input = std::make_unique<SelectedInput>(*m_file, selection, threads);
    if (input->ReadsFloat()) return std::make_unique<FloatReader>(std::move(input), path);
    return std::make_unique<LibraryReader>(std::move(input), path);
}

RgbaFrameReader::~RgbaFrameReader() = default;

std::vector<std::string> RgbaFrameReader::Warnings(bool commandLine) const {
    return m_reader ? m_reader->Warnings(commandLine) : std::vector<std::string>{};
}

std::int32_t RgbaFrameReader::FirstRow(unsigned strip) const {
    return static_cast<std::int32_t>(std::int64_t{strip} * m_stripRows);
}

std::int32_t RgbaFrameReader::RowCount(unsigned strip) const {
    const std::int32_t first = FirstRow(strip);
    return m_height - first < m_stripRows ? m_height - first : m_stripRows;
}

std::unique_ptr<RgbaFrameReader::Worker> RgbaFrameReader::NewWorker() const {
    auto worker = std::make_unique<Worker>();
    m_reader->Equip(*worker);
    return worker;
}

bool RgbaFrameReader::ReadsConcurrently() const { return m_reader->ReadsConcurrently(); }

bool RgbaFrameReader::ReadStrip(Worker& worker, unsigned strip) {
    const std::int32_t first = FirstRow(strip);
    PrepareRowsForWriting(m_image, first, RowCount(strip));
    if (!m_reader->ReadRows(worker, first, first + RowCount(strip), m_path)) return false;
    // Every output is put in place only once every strip has been read, so the file need only
    // be as it was at open when the last strip is in.
    if (m_stripsRead.fetch_add(1) + 1 == m_strips) RefuseIfChanged();
    return true;
}

void RgbaFrameReader::RefuseIfChanged() const {
    if (m_file->Changed()) throw InputChanged(Quoted(m_path) + " changed while it was being read");
}

void ReadRgbaImage(const char* path, RgbaImage& image, std::int32_t& width, std::int32_t& height, DebugOutput& debug,
                   std::uint64_t firstAndLastLinesFrom) {
    std::vector<std::string> warnings;
    ReadRgbaImage(path, ChannelSelection{}, image, width, height, debug, warnings, firstAndLastLinesFrom);
}

void ReadRgbaImage(const char* path, const ChannelSelection& selection, RgbaImage& image, std::int32_t& width,
                   std::int32_t& height, DebugOutput& debug, std::vector<std::string>& warnings,
                   std::uint64_t firstAndLastLinesFrom) {
    FrameReadOptions options;
    options.selection = &selection;
    options.firstAndLastLinesFrom = firstAndLastLinesFrom;
    ReadFrame(
        path, image, debug, options,
        [&](RgbaFrameReader& reader) {
            width = reader.Width();
            height = reader.Height();
            const auto worker = reader.NewWorker();
            for (unsigned strip = 0; strip < reader.Strips(); ++strip)
                if (!reader.ReadStrip(*worker, strip)) return false;
            const std::vector<std::string> said = reader.Warnings();
            warnings.insert(warnings.end(), said.begin(), said.end());
            return true;
        },
        [] {});
}

InputFileStamp RgbaFrameReader::Stamp() const { return m_file->Stamp(); }

}  // namespace quorvel
