#include "conversion/ExrLoader.h"

#include "os/DebugOutput.h"
#include "conversion/ExrChannels.h"
#include "conversion/ExrHeaderCheck.h"

#include <ImfRgbaFile.h>
#include <ImfThreading.h>
#include <OpenEXRConfig.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#ifdef _WIN32
#include "os/OutputFile.h"

#include <ImfStdIO.h>

#include <cerrno>
#include <fstream>
#endif

namespace quorvel {

namespace {

std::string NoMemoryForPixelsMessage(const char* path, std::int64_t width, std::int64_t height) {
    char size[64];
    std::snprintf(size, sizeof size, "%lld x %lld", static_cast<long long>(width), static_cast<long long>(height));
    return "not enough memory for the " + std::string(size) + " pixels of \"" + path + "\"";
}

void CheckPixelCount(const char* path, std::int64_t width, std::int64_t height) {
    // Both factors are positive 32-bit values here, so the product fits in 64 bits.
    const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (count > kMaxPixelCount) throw PixelAllocationError(NoMemoryForPixelsMessage(path, width, height));
}

PixelArray AllocatePixels(const char* path, std::int64_t width, std::int64_t height) {
    try {
        return AllocatePixelArray(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc&) {
        throw PixelAllocationError(NoMemoryForPixelsMessage(path, width, height));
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
        static_cast<std::intptr_t>(std::int64_t{window.min.x} * static_cast<std::int64_t>(sizeof(Imf::Rgba)));
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, 0);
    file.readPixels(window.min.y);
    if (window.max.y != window.min.y) file.readPixels(window.max.y);
}

// Reads the start of an OpenEXR file a byte at a time; headers are a few hundred bytes.
class HeaderReader {
public:
    explicit HeaderReader(const char* path) : m_file(std::fopen(path, "rb")) {
        if (m_file && std::fseek(m_file, 0, SEEK_END) == 0) {
            const long end = std::ftell(m_file);
            if (end >= 0 && std::fseek(m_file, 0, SEEK_SET) == 0) m_size = static_cast<std::uint64_t>(end);
        }
    }
    ~HeaderReader() {
        if (m_file) std::fclose(m_file);
    }
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    bool ok() const { return m_file && m_size > 0; }
    std::uint64_t Remaining() const { return m_position < m_size ? m_size - m_position : 0; }

    bool Byte(unsigned char& byte) {
        const int c = std::getc(m_file);
        if (c == EOF) return false;
        byte = static_cast<unsigned char>(c);
        ++m_position;
        return true;
    }
    bool Int32(std::int32_t& value) {  // little-endian, as every number in the file
        std::uint32_t word = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            unsigned char byte;
            if (!Byte(byte)) return false;
            word |= std::uint32_t{byte} << shift;
        }
        value = static_cast<std::int32_t>(word);
        return true;
    }
    // A zero-terminated name of at most 255 characters, the longest the format allows.
    bool Name(std::string& name) {
        name.clear();
        for (unsigned char byte; Byte(byte);) {
            if (byte == 0) return true;
            if (name.size() == 255) return false;
            name += static_cast<char>(byte);
        }
        return false;
    }
    bool Skip(std::uint64_t count) {
        m_position += count;
        return std::fseek(m_file, static_cast<long>(m_position), SEEK_SET) == 0;
    }
private:
    std::FILE* m_file;
    std::uint64_t m_size = 0;
    std::uint64_t m_position = 0;
};

constexpr bool kValuesReadByContents = OPENEXR_VERSION_MAJOR < 3 || (OPENEXR_VERSION_MAJOR == 3 && OPENEXR_VERSION_MINOR < 2);

// How many bytes OpenEXR 3.1's reader takes from the file for a value of a fixed-size type,
// whatever length the file claims for it; 0 for the other types.
std::uint64_t FixedValueSize(const std::string& type) {
    static const std::pair<const char*, std::uint64_t> sizes[] = {
        {"box2i", 16}, {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
        {"double", 8}, {"envmap", 1},  {"float", 4},           {"int", 4},          {"keycode", 28},
        {"lineOrder", 1}, {"m33f", 36}, {"m33d", 72},         {"m44f", 64},        {"m44d", 128},
        {"rational", 8}, {"tiledesc", 9}, {"timecode", 8},     {"v2i", 8},          {"v2f", 8},
        {"v2d", 16},     {"v3i", 12},  {"v3f", 12},            {"v3d", 24},
    };
    for (const auto& [name, size] : sizes)
        if (type == name) return size;
    return 0;
}

// OpenEXR's C++ reader makes room for a header attribute's value from the length that the file
// claims for it, and for some types fills that room, before it reads a byte of the value: a
// damaged string, float-vector, string-vector or preview attribute claiming 2 GiB makes the
// RgbaInputFile constructor zero 2 GiB and then crawl through the file a byte at a time for some
// ten seconds before it meets the end of the file. The library's C core refuses most such values
// when it reads the header first (CheckHeader), but not all: it accepts a preview whose pixels
// run past the end of the file (the fuzzer found one claiming 2 GiB, which the C++ reader then
// allocates), and up to OpenEXR 3.1 the C++ reader takes four bytes more for an ID manifest than
// the core, and walks whatever follows differently. So every header is walked here as well,
// exactly as the C++ reader will walk it, and refused if a value runs past the end of the file.
//
// The walk takes from the file exactly what the library's reader takes. Up to OpenEXR 3.1 that is
// not always the claimed length: fixed-size values and the channel list are read by their
// contents (the fuzzer found a channel list whose claimed length hid a 2 GiB string behind it),
// and an ID manifest takes four bytes more than it claims, out of the next attribute's name.
// From 3.2 on the library reads every value by its claimed length, as the core does, and the
// walk is not needed. Anything the library itself
// refuses (a bad type, a negative length, a mismatched preview) ends the walk and is left to the
// library's own checks and words, as is whether this is an OpenEXR file at all.
//
// Returns why the file is refused, or nothing.
std::string FindOverlongAttribute(const char* path) {
    HeaderReader in(path);
    std::int32_t magic = 0, version = 0;
    if (!in.ok() || !in.Int32(magic) || magic != 20000630 || !in.Int32(version)) return {};
    const bool multiPart = (version & 0x1000) != 0;
    std::string name, type;
    auto refuse = [&](std::uint64_t claimed) {
        return "cannot read \"" + std::string(path) + "\": its header attribute \"" + name + "\" claims " +
               std::to_string(claimed) + " bytes, but the file ends " + std::to_string(in.Remaining()) +
               " bytes later";
    };
    for (;;) {
        int attributes = 0;
        for (;; ++attributes) {
            if (!in.Name(name)) return {};
            if (name.empty()) break;  // the end of this header
            std::int32_t size = 0;
            if (!in.Name(type) || !in.Int32(size) || size < 0) return {};
            const auto claimed = static_cast<std::uint64_t>(size);
            if (const std::uint64_t fixed = FixedValueSize(type); fixed > 0) {
                if (!in.Skip(fixed)) return {};
            } else if (type == "chlist") {
                // Channels until an empty name: the name, then type, linearity, three reserved
                // bytes and the two sampling rates.
                for (std::string channel;;) {
                    if (!in.Name(channel)) return {};
                    if (channel.empty()) break;
                    if (!in.Skip(16)) return {};
                }
            } else if (type == "stringvector") {
                // Each string's length comes first and is bounded by what is left of the value.
                for (std::uint64_t read = 0; read < claimed;) {
                    std::int32_t length = 0;
                    if (!in.Int32(length)) return {};
                    read += 4;
                    if (length < 0 || static_cast<std::uint64_t>(length) > claimed - read) return {};
                    if (static_cast<std::uint64_t>(length) > in.Remaining()) return refuse(static_cast<std::uint64_t>(length));
                    if (!in.Skip(static_cast<std::uint64_t>(length))) return {};
                    read += static_cast<std::uint64_t>(length);
                }
            } else if (type == "preview") {
                std::int32_t previewWidth = 0, previewHeight = 0;
                if (!in.Int32(previewWidth) || !in.Int32(previewHeight) || previewWidth < 0 || previewHeight < 0) return {};
                const std::uint64_t pixels = 4 * static_cast<std::uint64_t>(previewWidth) * static_cast<std::uint64_t>(previewHeight);
                if (pixels + 8 != claimed) return {};
                if (pixels > in.Remaining()) return refuse(claimed);
                if (!in.Skip(pixels)) return {};
            } else if (type == "idmanifest") {
                // An 8-byte uncompressed size, then the claimed length less four.
                if (claimed < 4 || !in.Skip(8)) return {};
                if (claimed - 4 > in.Remaining()) return refuse(claimed);
                if (!in.Skip(claimed - 4)) return {};
            } else {
                // Strings, float vectors and types the library does not know: the claimed length,
                // float vectors rounded down to whole floats.
                const std::uint64_t taken = type == "floatvector" ? claimed / 4 * 4 : claimed;
                if (taken > in.Remaining()) return refuse(claimed);
                if (!in.Skip(taken)) return {};
            }
        }
        // A multi-part file's headers end with an empty one.
        if (!multiPart || attributes == 0) return {};
    }
}

// The library's message, with the file's name put in front when the library left it out, so
// that every reason can be shown on its own.
std::string MessageNamingFile(const char* path, const char* message) {
    const std::string quoted = "\"" + std::string(path) + "\"";
    if (std::strstr(message, quoted.c_str()) != nullptr) return message;
    return "cannot read \"" + std::string(path) + "\": " + message;
}

}  // namespace

// The library's C++ reader, open on the file.
struct RgbaFrameReader::LibraryReader {
#ifdef _WIN32
    std::ifstream stream;
    std::unique_ptr<Imf::StdIFStream> source;
#endif
    std::unique_ptr<SelectedInput> input;  // the chosen part, layer and view
    Imf::RgbaInputFile* file = nullptr;    // its RGBA reader, unless it reads full floats
    Imath::Box2i window;
};

namespace {

// How many rows a strip holds. The chunk decoder's strips are whole chunks of some 64 K pixels,
// so that a strip's rows are soon ready for use; the C++ reader's are whole multiples of 64 rows
// (the usual heights of chunks and tiles, so that no chunk is decoded for two strips) of some
// 512 K pixels, so that its threads have several chunks of each strip to share.
std::int32_t StripRowsFor(std::int32_t width, std::int32_t height, int linesPerChunk, bool chunkDecoder) {
    const std::int64_t targetPixels = chunkDecoder ? std::int64_t{1} << 16 : std::int64_t{1} << 19;
    const std::int64_t unit = chunkDecoder ? linesPerChunk : 64;
    std::int64_t units = (targetPixels / width + unit - 1) / unit;
    if (units < 1) units = 1;
    const std::int64_t rows = units * unit;
    return static_cast<std::int32_t>(rows < height ? rows : height);
}

}  // namespace

RgbaFrameReader::RgbaFrameReader(const char* path, RgbaImage& image, DebugOutput& debug, const FrameReadOptions& options)
    : m_path(path), m_image(image) {
    try {
        const HeaderVerdict verdict = CheckHeader(path, Imf::globalThreadCount());
        if (!verdict.refusal.empty()) {
            // An image too large to allocate says so, whatever else is wrong with the file.
            if (verdict.width > 0 && verdict.height > 0) CheckPixelCount(path, verdict.width, verdict.height);
            throw InputReadError(verdict.refusal);
        }
        if (kValuesReadByContents)
            if (std::string refusal = FindOverlongAttribute(path); !refusal.empty()) throw InputReadError(refusal);

        const ChannelSelection defaultSelection;
        const ChannelSelection& selection = options.selection ? *options.selection : defaultSelection;
        // The chunk decoder reads only the default channels.
        if (options.chunkDecoding && selection.IsDefault()) m_chunks = ChunkDecoder::Open(path);
        if (m_chunks) {
            m_width = m_chunks->Width();
            m_height = m_chunks->Height();
        } else {
            m_library = std::make_unique<LibraryReader>();
#ifdef _WIN32
            // On Windows the library reads a narrow file name as UTF-8, but ours are in the system's
            // 8-bit code page, as every other file call takes them; so the file is opened here, and
            // the library reads from the open stream.
            errno = 0;
            m_library->stream.open(path, std::ios::binary);
            if (!m_library->stream)
                throw InputReadError("Cannot read image file \"" + std::string(path) + "\". " +
                                     SystemErrorText(errno ? errno : ENOENT) + ".");
            m_library->source = std::make_unique<Imf::StdIFStream>(m_library->stream, path);
            m_library->input = std::make_unique<SelectedInput>(path, m_library->source.get(), selection, verdict.threads);
#else
            m_library->input = std::make_unique<SelectedInput>(path, nullptr, selection, verdict.threads);
#endif
            m_warnings = m_library->input->Warnings();
            const Imath::Box2i window = m_library->input->DataWindow();
            m_library->window = window;
            // Computed in 64 bits: an inverted or damaged window must not wrap into a plausible size.
            const std::int64_t fullWidth = std::int64_t{window.max.x} - window.min.x + 1;
            const std::int64_t fullHeight = std::int64_t{window.max.y} - window.min.y + 1;
            if (fullWidth < 1 || fullHeight < 1 || fullWidth > INT32_MAX || fullHeight > INT32_MAX)
                throw InputReadError("invalid data window in \"" + std::string(path) + "\"");
            m_width = static_cast<std::int32_t>(fullWidth);
            m_height = static_cast<std::int32_t>(fullHeight);
        }

        if (options.announce) {
            char line[1024];
            std::snprintf(line, sizeof line, "Importing: %i;%i\r\n", m_width, m_height);
            debug.Write(line);
        }

        CheckPixelCount(path, m_width, m_height);
        if (m_library && m_library->input->ReadsFloat()) {
            // Full floats are read whole, here; there are no strips left to read.
            m_library->input->ReadFloat(image, options.firstAndLastLinesFrom);
            return;
        }
        if (m_library) m_library->file = &m_library->input->Rgba();
        const bool probe = std::uint64_t{sizeof(Imf::Rgba)} * static_cast<std::uint64_t>(m_width) *
                               static_cast<std::uint64_t>(m_height) >=
                           options.firstAndLastLinesFrom;
        if (probe && m_chunks) {
            // The chunk decoder's probe: the first and the last chunk, into a buffer of one chunk.
            std::unique_ptr<Imf::Rgba[]> rows;
            try {
                rows = std::make_unique_for_overwrite<Imf::Rgba[]>(static_cast<std::size_t>(m_width) *
                                                                   static_cast<std::size_t>(m_chunks->LinesPerChunk()));
            } catch (const std::bad_alloc&) {
                throw PixelAllocationError(NoMemoryForPixelsMessage(path, m_width, m_height));
            }
            const auto worker = m_chunks->NewWorker();
            if (!m_chunks->Decode(*worker, 0, rows.get()) ||
                !m_chunks->Decode(*worker, m_chunks->Chunks() - 1, rows.get()))
                throw ChunkDecodingFailed("cannot decode \"" + std::string(path) + "\"");
        } else if (probe) {
            ReadFirstAndLastLines(*m_library->file, m_library->window, m_width);
        }
        image.pixels = AllocatePixels(path, m_width, m_height);
        image.rgb.reset();
        image.width = m_width;
        image.height = m_height;

        m_stripRows = StripRowsFor(m_width, m_height, m_chunks ? m_chunks->LinesPerChunk() : 1, m_chunks != nullptr);
        m_strips = static_cast<unsigned>((std::int64_t{m_height} + m_stripRows - 1) / m_stripRows);
        if (m_library) {
            // The frame buffer's origin is the file's pixel (0, 0), which lies outside the array
            // whenever the data window does not start there; the library only ever touches the
            // window. The offset is formed in 64 bits and applied to an integer address, since
            // min.y × width overflows 32 bits for real windows.
            const Imath::Box2i& window = m_library->window;
            const std::intptr_t origin = reinterpret_cast<std::intptr_t>(image.pixels.get()) -
                static_cast<std::intptr_t>((std::int64_t{window.min.x} + std::int64_t{window.min.y} * m_width) *
                                           static_cast<std::int64_t>(sizeof(Imf::Rgba)));
            m_library->file->setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<std::size_t>(m_width));
        }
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

RgbaFrameReader::~RgbaFrameReader() = default;

std::int32_t RgbaFrameReader::FirstRow(unsigned strip) const {
    return static_cast<std::int32_t>(std::int64_t{strip} * m_stripRows);
}

std::int32_t RgbaFrameReader::RowCount(unsigned strip) const {
    const std::int32_t first = FirstRow(strip);
    return m_height - first < m_stripRows ? m_height - first : m_stripRows;
}

std::unique_ptr<RgbaFrameReader::Worker> RgbaFrameReader::NewWorker() const {
    auto worker = std::make_unique<Worker>();
    if (m_chunks) worker->chunks = m_chunks->NewWorker();
    return worker;
}

void RgbaFrameReader::ReadStrip(Worker& worker, unsigned strip) {
    const std::int32_t first = FirstRow(strip);
    const std::int32_t last = first + RowCount(strip);  // one past
    if (m_chunks) {
        const int linesPerChunk = m_chunks->LinesPerChunk();
        for (int chunk = first / linesPerChunk; chunk < m_chunks->Chunks() && m_chunks->FirstRow(chunk) < last; ++chunk) {
            Imf::Rgba* rows = m_image.pixels.get() + static_cast<std::size_t>(m_chunks->FirstRow(chunk)) *
                                                       static_cast<std::size_t>(m_width);
            if (!m_chunks->Decode(*worker.chunks, chunk, rows))
                throw ChunkDecodingFailed("cannot decode \"" + m_path + "\"");
        }
        return;
    }
    try {
        m_library->file->readPixels(m_library->window.min.y + first, m_library->window.min.y + last - 1);
    } catch (const std::exception& error) {
        throw InputReadError(MessageNamingFile(m_path.c_str(), error.what()));
    }
}

void ReadRgbaImage(const char* path, RgbaImage& image, std::int32_t& width, std::int32_t& height,
                   DebugOutput& debug, std::uint64_t firstAndLastLinesFrom) {
    std::vector<std::string> warnings;
    ReadRgbaImage(path, ChannelSelection{}, image, width, height, debug, warnings, firstAndLastLinesFrom);
}

void ReadRgbaImage(const char* path, const ChannelSelection& selection, RgbaImage& image, std::int32_t& width,
                   std::int32_t& height, DebugOutput& debug, std::vector<std::string>& warnings,
                   std::uint64_t firstAndLastLinesFrom) {
    FrameReadOptions options;
    options.selection = &selection;
    options.firstAndLastLinesFrom = firstAndLastLinesFrom;
    for (;;) {
        try {
            RgbaFrameReader reader(path, image, debug, options);
            width = reader.Width();
            height = reader.Height();
            const auto worker = reader.NewWorker();
            for (unsigned strip = 0; strip < reader.Strips(); ++strip) reader.ReadStrip(*worker, strip);
            warnings.insert(warnings.end(), reader.Warnings().begin(), reader.Warnings().end());
            return;
        } catch (const ChunkDecodingFailed&) {
            options.chunkDecoding = false;  // the C++ reader decides, in its own words
            options.announce = false;       // already sent
        }
    }
}

void RefuseDamagedHeader(const char* path) {
    const HeaderVerdict verdict = CheckHeader(path, 0);
    if (!verdict.refusal.empty()) throw InputReadError(verdict.refusal);
    if (kValuesReadByContents)
        if (std::string refusal = FindOverlongAttribute(path); !refusal.empty()) throw InputReadError(refusal);
}

}  // namespace quorvel
