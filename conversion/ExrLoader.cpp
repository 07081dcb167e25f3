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

std::unique_ptr<Imf::Rgba[]> AllocatePixels(const char* path, std::int64_t width, std::int64_t height) {
    try {
        return std::make_unique_for_overwrite<Imf::Rgba[]>(static_cast<std::size_t>(width) *
                                                           static_cast<std::size_t>(height));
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

void ReadRgbaImage(const char* path, RgbaImage& image, std::int32_t& width, std::int32_t& height,
                   DebugOutput& debug, std::uint64_t firstAndLastLinesFrom) {
    std::vector<std::string> warnings;
    ReadRgbaImage(path, ChannelSelection{}, image, width, height, debug, warnings, firstAndLastLinesFrom);
}

void ReadRgbaImage(const char* path, const ChannelSelection& selection, RgbaImage& image, std::int32_t& width,
                   std::int32_t& height, DebugOutput& debug, std::vector<std::string>& warnings,
                   std::uint64_t firstAndLastLinesFrom) {
    try {
        const HeaderVerdict verdict = CheckHeader(path, Imf::globalThreadCount());
        if (!verdict.refusal.empty()) {
            // An image too large to allocate says so, whatever else is wrong with the file.
            if (verdict.width > 0 && verdict.height > 0) CheckPixelCount(path, verdict.width, verdict.height);
            throw InputReadError(verdict.refusal);
        }
        if (kValuesReadByContents)
            if (std::string refusal = FindOverlongAttribute(path); !refusal.empty()) throw InputReadError(refusal);
#ifdef _WIN32
        // On Windows the library reads a narrow file name as UTF-8, but ours are in the system's
        // 8-bit code page, as every other file call takes them; so the file is opened here, and
        // the library reads from the open stream.
        errno = 0;
        std::ifstream stream(path, std::ios::binary);
        if (!stream)
            throw InputReadError("Cannot read image file \"" + std::string(path) + "\". " +
                                 SystemErrorText(errno ? errno : ENOENT) + ".");
        Imf::StdIFStream source(stream, path);
        SelectedInput input(path, &source, selection, verdict.threads);
#else
        SelectedInput input(path, nullptr, selection, verdict.threads);
#endif
        warnings.insert(warnings.end(), input.Warnings().begin(), input.Warnings().end());
        const Imath::Box2i window = input.DataWindow();
        // Computed in 64 bits: an inverted or damaged window must not wrap into a plausible size.
        const std::int64_t fullWidth = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t fullHeight = std::int64_t{window.max.y} - window.min.y + 1;
        if (fullWidth < 1 || fullHeight < 1 || fullWidth > INT32_MAX || fullHeight > INT32_MAX)
            throw InputReadError("invalid data window in \"" + std::string(path) + "\"");
        width = static_cast<std::int32_t>(fullWidth);
        height = static_cast<std::int32_t>(fullHeight);

        char line[1024];
        std::snprintf(line, sizeof line, "Importing: %i;%i\r\n", width, height);
        debug.Write(line);

        CheckPixelCount(path, width, height);
        if (input.ReadsFloat()) return input.ReadFloat(image, firstAndLastLinesFrom);
        Imf::RgbaInputFile& file = input.Rgba();
        if (std::uint64_t{sizeof(Imf::Rgba)} * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >=
            firstAndLastLinesFrom)
            ReadFirstAndLastLines(file, window, width);
        auto pixels = AllocatePixels(path, width, height);
        image.pixels = std::move(pixels);
        image.rgb.reset();
        image.width = width;
        image.height = height;

        // The frame buffer's origin is the file's pixel (0, 0), which lies outside the array
        // whenever the data window does not start there; the library only ever touches the
        // window. The offset is formed in 64 bits and applied to an integer address, since
        // min.y × width overflows 32 bits for real windows.
        const std::intptr_t origin = reinterpret_cast<std::intptr_t>(image.pixels.get()) -
            static_cast<std::intptr_t>((std::int64_t{window.min.x} + std::int64_t{window.min.y} * width) *
                                       static_cast<std::int64_t>(sizeof(Imf::Rgba)));
        file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<std::size_t>(width));
        file.readPixels(window.min.y, window.max.y);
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

void RefuseDamagedHeader(const char* path) {
    const HeaderVerdict verdict = CheckHeader(path, 0);
    if (!verdict.refusal.empty()) throw InputReadError(verdict.refusal);
    if (kValuesReadByContents)
        if (std::string refusal = FindOverlongAttribute(path); !refusal.empty()) throw InputReadError(refusal);
}

}  // namespace quorvel
