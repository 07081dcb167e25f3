// Fixtures for the tests: small OpenEXR files written with the library's own writer, scratch
// folders, and file helpers.
#pragma once

#include "os/DebugOutput.h"

#include <ImfCompression.h>
#include <ImfRgba.h>
#include <ImfTileDescription.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// A half sample from its bit pattern.
half HalfFromBits(std::uint16_t bits);

// Whether two pixels hold the same bit patterns in all four channels (NaNs and signed zeros
// included, which comparing their values would not tell apart).
bool SameBits(const Imf::Rgba& a, const Imf::Rgba& b);

// An image to write: data window from `min` with width × height pixels, row-major.
struct ExrFixture {
    int minX = 0;
    int minY = 0;
    int width = 1;
    int height = 1;
    std::vector<Imf::Rgba> pixels;
    Imf::Compression compression = Imf::ZIP_COMPRESSION;
    Imf::RgbaChannels channels = Imf::WRITE_RGBA;
    bool tiled = false;
    Imf::LevelMode levels = Imf::ONE_LEVEL;  // for tiled files: ONE_LEVEL or MIPMAP_LEVELS

    // width × height pixels whose value is made by `make(x, y)`.
    static ExrFixture Generated(int width, int height, const std::function<Imf::Rgba(int, int)>& make);
};

// The 2 × 1 example of docs/formats.md: pixels (1, 0.5, 0) and (0.25, 2, −1), alpha 1 and 0.
ExrFixture WorkedExample();

// Its text output, as docs/formats.md shows it.
inline constexpr char kWorkedExampleText[] = "2;1\r\n1.000000;0.500000;0.000000\r\n0.250000;2.000000;-1.000000\r\n";

// Writes `fixture` to `path` with Imf::RgbaOutputFile (or Imf::TiledRgbaOutputFile).
void WriteExr(const std::string& path, const ExrFixture& fixture);

// A fresh, empty folder below the system's temporary folder, removed with everything in it
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

std::string ReadFileBytes(const std::string& path);
// An output's bytes as ReadFileBytes reads them, but for a PNG without its record of the input it
// was made from (the "Quorvel source" tEXt chunk, which names the input's path and times): what
// two conversions of the same pixels write alike.
std::string ReadOutputBytes(const std::string& path);
// The names of the entries of `folder`, sorted.
std::vector<std::string> FilesIn(const std::filesystem::path& folder);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Decodes an 8-bit RGB PNG through libpng's own reading side: width, height, and 3 bytes a pixel.
struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
};
DecodedPng DecodePng(const std::string& path);

// Keeps every debug message, unchanged.
class RecordingDebugOutput final : public DebugOutput {
public:
    void Write(const char* message) override { messages.emplace_back(message); }
    std::vector<std::string> messages;
};

#ifndef _WIN32
// The exit status with which a child process says that what it needs cannot be had here.
inline constexpr int kNotHere = 77;

// Runs `body` in a child process and returns what it returned (an exception's message, if it
// threw); nothing when the child exited with kNotHere.
std::optional<std::string> InChildProcess(const std::function<std::string()>& body);

// Runs `body` in a child process, in a folder that is a file system of its own holding at most
// `bytes` (a tmpfs mounted in a mount namespace of the child's, so nothing outside sees it), and
// returns what `body` returned. Nothing when this machine lets no process mount one.
std::optional<std::string> InSmallFileSystem(std::size_t bytes,
                                             const std::function<std::string(const std::string& folder)>& body);

// Fills the file system of `folder` with a file named `name` until at most `leave` bytes are
// free (file systems count whole blocks, so up to one block less may be left).
void FillFileSystem(const std::string& folder, const std::string& name, std::uint64_t leave);
#endif

}  // namespace quorvel::test
