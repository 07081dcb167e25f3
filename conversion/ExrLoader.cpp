#include "ExrLoader.h"

#include "DebugOutput.h"

#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include <cstdio>
#include <exception>
#include <new>

#ifdef _WIN32
#include "OutputFile.h"

#include <ImfStdIO.h>

#include <cerrno>
#include <fstream>
#endif

namespace quorvel {

namespace {

std::unique_ptr<Imf::Rgba[]> AllocatePixels(std::int64_t width, std::int64_t height) {
    // Both factors are positive 32-bit values here, so the product fits in 64 bits.
    const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    char message[128];
    std::snprintf(message, sizeof message, "not enough memory for %lld x %lld pixels",
                  static_cast<long long>(width), static_cast<long long>(height));
    if (count > kMaxPixelCount) throw PixelAllocationError(message);
    try {
        return std::make_unique_for_overwrite<Imf::Rgba[]>(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        throw PixelAllocationError(message);
    }
}

}  // namespace

void ReadRgbaImage(const char* path, RgbaImage& image, std::int32_t& width, std::int32_t& height,
                   DebugOutput& debug) {
    try {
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
        Imf::RgbaInputFile file(source, Imf::globalThreadCount());
#else
        Imf::RgbaInputFile file(path, Imf::globalThreadCount());
#endif
        const Imath::Box2i window = file.dataWindow();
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

        auto pixels = AllocatePixels(width, height);
        image.pixels = std::move(pixels);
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
        throw InputReadError(error.what());
    }
}

}  // namespace quorvel
