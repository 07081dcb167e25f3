/*
 * Gives tests their inputs, their scratch space and their means of checking results. Fixtures are
 * built in memory and written as OpenEXR files, typically into a ScratchDir that deletes itself;
 * outputs are read back as bytes or decoded from PNG to plain RGB. Outside Windows, a test body
 * can also run in a forked child, optionally on a tiny tmpfs that FillFileSystem can fill up, with
 * its result returned as a string through a pipe. Most failures of the helpers are thrown as
 * std::runtime_error, while a system that does not permit the mount gives an empty optional.
 */
#include "tests/support/TestSupport.h"

#include <ImfRgbaFile.h>
#include <ImfTiledRgbaFile.h>

#include <png.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorvel::test {

// Sets the bit pattern without numeric conversion, so particular NaNs and denormals can be made;
// 0x3C00 gives 1.0.
half HalfFromBits(std::uint16_t bits) {
    half h;
    h.setBits(bits);
    return h;
}

// Comparing bits rather than values makes a NaN equal to an identical NaN and tells -0 from +0.
bool SameBits(const Imf::Rgba& a, const Imf::Rgba& b) {
    return a.r.bits() == b.r.bits() && a.g.bits() == b.g.bits() && a.b.bits() == b.b.bits() && a.a.bits() == b.a.bits();
}

// `make` is called row by row with coordinates counted from 0, whatever minX and minY are later
// set to.
ExrFixture ExrFixture::Generated(int width, int height, const std::function<Imf::Rgba(int, int)>& make) {
    ExrFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) fixture.pixels.push_back(make(x, y));
    return fixture;
}

ExrFixture WorkedExample() {
    ExrFixture f;
    f.width = 2;
    f.height = 1;
    f.pixels = {Imf::Rgba(1.0f, 0.5f, 0.0f, 1.0f), Imf::Rgba(0.25f, 2.0f, -1.0f, 0.0f)};
    return f;
}

// The fixture must hold width * height pixels in row order. The display window stays at (0, 0)
// even when the data window is moved, and `levels` matters only for tiled files.
void WriteExr(const std::string& path, const ExrFixture& f) {
    const Imath::Box2i window(Imath::V2i(f.minX, f.minY), Imath::V2i(f.minX + f.width - 1, f.minY + f.height - 1));
    const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(f.width - 1, f.height - 1));
    Imf::Header header(display, window, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, f.compression);
    // The frame buffer's origin is the file's pixel (0, 0).
    const Imf::Rgba* origin = f.pixels.data() -
                              (static_cast<std::ptrdiff_t>(f.minX) + static_cast<std::ptrdiff_t>(f.minY) * f.width);
    // With width 4 and a window starting at (2, 1), the origin lies 2 + 1 * 4 = 6 pixels before
    // the data, so the library's lookup of (2, 1) lands on pixels[0].
    if (f.tiled) {
        Imf::TiledRgbaOutputFile file(path.c_str(), header, f.channels, 16, 16, f.levels);
        file.setFrameBuffer(origin, 1, static_cast<std::size_t>(f.width));
        file.writeTiles(0, file.numXTiles(0) - 1, 0, file.numYTiles(0) - 1, 0, 0);
        if (f.levels == Imf::MIPMAP_LEVELS) {
            // The smaller levels hold anything; only level 0 is ever read.
            for (int level = 1; level < file.numLevels(); ++level) {
                // Each level has its own width, so the origin and the row stride must be set again
                // before its tiles are written.
                const Imath::Box2i box = file.dataWindowForLevel(level, level);
                std::vector<Imf::Rgba> filler(
                    static_cast<std::size_t>(box.max.x - box.min.x + 1) * (box.max.y - box.min.y + 1),
                    Imf::Rgba(0.25f, 0.5f, 0.75f, 1));
                const Imf::Rgba* base = filler.data() -
                                        (static_cast<std::ptrdiff_t>(box.min.x) +
                                         static_cast<std::ptrdiff_t>(box.min.y) * (box.max.x - box.min.x + 1));
                file.setFrameBuffer(base, 1, static_cast<std::size_t>(box.max.x - box.min.x + 1));
                file.writeTiles(0, file.numXTiles(level) - 1, 0, file.numYTiles(level) - 1, level, level);
            }
        }
    } else {
        Imf::RgbaOutputFile file(path.c_str(), header, f.channels);
        file.setFrameBuffer(origin, 1, static_cast<std::size_t>(f.width));
        file.writePixels(f.height);
    }
}

// create_directory returns false when the name is already taken, and the loop then draws another;
// other errors throw. The directory is thus always newly made by this object.
ScratchDir::ScratchDir() {
    static std::mt19937_64 random{std::random_device{}()};
    for (;;) {
        std::ostringstream name;
        name << "quorvel-test-" << std::hex << random();
        m_path = std::filesystem::temp_directory_path() / name.str();
        if (std::filesystem::create_directory(m_path)) return;
    }
}

// Uses the error_code overloads throughout, because an exception leaving a destructor would end
// the test program.
ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Give back any permission a test took away, so that removal can reach everything.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(m_path, ignored);
}

// An empty file gives an empty string; only a file that cannot be opened throws.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Returns a PNG without its "Quorvel source" text chunks, so that outputs differing only in that
// text compare equal. Files without the PNG signature come back unchanged.
std::string ReadOutputBytes(const std::string& path) {
    const std::string bytes = ReadFileBytes(path);
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return bytes;
    std::string kept = bytes.substr(0, 8);
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended.
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
        };
        // The length is big-endian and counts the data alone: bytes 0, 0, 1, 2 mean 258, and the
        // whole chunk takes 270 with its length, type and CRC.
        const std::size_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        const std::string chunk = bytes.substr(at, 12 + size);
        if (chunk.compare(4, 4, "tEXt") != 0 || chunk.compare(8, 15, std::string("Quorvel source\0", 15)) != 0)
            kept += chunk;
        at += 12 + size;
    }
    return kept;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// libpng requires an error handler not to return. This one stores the message in the string
// DecodePng registered, then jumps back to its setjmp.
void OnReadError(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}

}  // namespace

DecodedPng DecodePng(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error("cannot open " + path);
    std::string error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, OnReadError, nullptr);
    png_infop info = png_create_info_struct(png);
    // These objects are declared before setjmp so that a jump back skips none of their
    // destructors.
    DecodedPng decoded;
    std::vector<png_bytep> rows;
    // Reached a second time, with a nonzero result, after a libpng error. Cleaning up and throwing
    // here keeps the C++ exception out of libpng's C frames.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        throw std::runtime_error("cannot decode " + path + ": " + error);
    }
    png_init_io(png, file);
    // Lifts libpng's default limit of a million pixels a side, so that very wide or tall images
    // can be decoded.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    // Other formats are refused, not converted; png_error takes the same way out through the
    // setjmp branch.
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8)
        png_error(png, "not 8-bit RGB");
    decoded.width = png_get_image_width(png, info);
    decoded.height = png_get_image_height(png, info);
    decoded.rgb.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 3);
    rows.resize(decoded.height);
    // The row pointers lead into decoded.rgb, so it must not be resized from here until the image
    // is read.
    for (std::uint32_t y = 0; y < decoded.height; ++y)
        rows[y] = decoded.rgb.data() + std::size_t{y} * decoded.width * 3;
    png_read_image(png, rows.data());
    // Reads on to the end chunk, so a file cut off after its pixels fails too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return decoded;
}

// Directory order is unspecified; sorting lets a test compare against a fixed list. Subdirectories
// are listed by name but not entered.
std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
namespace {

// Uses a single write because the kernel wants an id map whole in one call. Without O_CREAT, a
// missing file gives false.
bool WriteWhole(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// A mount namespace of this process's own whose mounts reach no other: as root directly,
// otherwise inside a user namespace in which this user is root.
bool EnterPrivateMountNamespace() {
    // Read before unshare: in a new user namespace the ids show as the overflow id until they are
    // mapped.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // An unprivileged process must deny setgroups before it may write gid_map. The result goes
        // unchecked because a needed denial that failed makes the gid_map write fail.
        WriteWhole("/proc/self/setgroups", "deny");
        // "0 1000 1" maps id 0 inside to id 1000 outside, for a range of one id.
        if (!WriteWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

// A std::exception from `body` is not rethrown here: it comes back as a result starting with
// "exception: ". An exit with kNotHere gives nullopt, and any other nonzero exit or a death by
// signal throws.
std::optional<std::string> InChildProcess(const std::function<std::string()>& body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child == -1) throw std::runtime_error("fork");
    if (child == 0) {
        close(pipeEnds[0]);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& error) {
            result = std::string("exception: ") + error.what();
        }
        const bool written = write(pipeEnds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
        // _exit skips destructors and stdio flushing, so the child neither deletes the parent's
        // scratch folders nor prints its buffered output twice.
        _exit(written ? 0 : 4);
    }
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the pipe.
    close(pipeEnds[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    // Waiting comes after reading: a child with more output than the pipe holds would otherwise
    // block and never exit.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        throw std::runtime_error("the child process did not finish: status " + std::to_string(status));
    if (WEXITSTATUS(status) == kNotHere) return std::nullopt;
    if (WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child process failed with status " + std::to_string(WEXITSTATUS(status)));
    return result;
}

// The mount exists only in the child's namespace and goes away with it, so the parent has nothing
// to unmount and its ScratchDir finds an ordinary empty folder to remove.
std::optional<std::string> InSmallFileSystem(std::size_t bytes,
                                             const std::function<std::string(const std::string& folder)>& body) {
    ScratchDir dir;
    const std::string folder = dir.File("small");
    std::filesystem::create_directory(folder);
    return InChildProcess([&] {
        if (!EnterPrivateMountNamespace() || mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                                   ("size=" + std::to_string(bytes)).c_str()) != 0)
            _exit(kNotHere);
        return body(folder);
    });
}

// Example: 1048576 bytes free, blocks of 4096 and leave 10000 give a fill of 254 blocks, or
// 1040384 bytes, and 8192 stay free. When no more than `leave` is free already, no file is made.
// The filler is built in memory first, so this suits small file systems.
void FillFileSystem(const std::string& folder, const std::string& name, std::uint64_t leave) {
    struct statvfs space;
    if (statvfs(folder.c_str(), &space) != 0) throw std::runtime_error("statvfs " + folder);
    const std::uint64_t block = space.f_frsize;
    const std::uint64_t free = std::uint64_t{space.f_bavail} * block;
    if (free <= leave) return;
    // Whole blocks, rounded up, so that no more than `leave` stays free.
    const std::uint64_t fill = (free - leave + block - 1) / block * block;
    std::ofstream(std::filesystem::path(folder) / name, std::ios::binary) << std::string(fill, 'x');
}
#endif

}  // namespace quorvel::test
