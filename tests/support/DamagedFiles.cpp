#include "DamagedFiles.h"

#include "PngEncoder.h"

#include <cstring>
#include <random>
#include <stdexcept>

namespace quorvel::test {

namespace {

void PutInt32(std::string& out, std::size_t offset, std::int32_t value) {
    const auto word = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>(word >> (8 * i));
}

std::string Int32Bytes(std::int32_t value) {
    std::string bytes(4, '\0');
    PutInt32(bytes, 0, value);
    return bytes;
}

std::int32_t GetInt32(const std::string& in, std::size_t offset) {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= std::uint32_t{static_cast<unsigned char>(in.at(offset + i))} << (8 * i);
    return static_cast<std::int32_t>(word);
}

// Walks the first header's attributes; calls `visit(name, valueOffset)` for each and returns the
// offset of the header's terminating zero.
template <typename Visit>
std::size_t WalkHeader(const std::string& file, Visit visit) {
    std::size_t at = 8;  // magic number and version
    while (at < file.size() && file[at] != '\0') {
        const std::size_t nameEnd = file.find('\0', at);
        const std::size_t typeEnd = file.find('\0', nameEnd + 1);
        if (typeEnd == std::string::npos) break;
        const std::string name = file.substr(at, nameEnd - at);
        const std::size_t value = typeEnd + 5;
        visit(name, value);
        at = value + static_cast<std::size_t>(GetInt32(file, typeEnd + 1));
    }
    if (at >= file.size()) throw std::runtime_error("no complete OpenEXR header");
    return at;
}

std::string RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

std::string PngBytes() {
    ScratchDir dir;
    const std::string path = dir.File("image.png");
    PngRgbEncoder encoder(path, 3, 2);
    const std::uint8_t row[9] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    encoder.WriteRow(row);
    encoder.WriteRow(row);
    if (!encoder.Finish()) throw std::runtime_error("cannot write " + path + ": " + encoder.error());
    return ReadFileBytes(path);
}

}  // namespace

std::string ExrBytes(const ExrFixture& fixture) {
    ScratchDir dir;
    WriteExr(dir.File("fixture.exr"), fixture);
    return ReadFileBytes(dir.File("fixture.exr"));
}

std::size_t HeaderEnd(const std::string& file) { return WalkHeader(file, [](const std::string&, std::size_t) {}) + 1; }

std::size_t AttributeValueOffset(const std::string& file, const std::string& name) {
    std::size_t found = 0;
    WalkHeader(file, [&](const std::string& attribute, std::size_t value) {
        if (attribute == name) found = value;
    });
    if (found == 0) throw std::runtime_error("no attribute " + name);
    return found;
}

std::string WithDataWindow(const std::string& file, std::int32_t minX, std::int32_t minY, std::int32_t maxX,
                           std::int32_t maxY, std::size_t padding) {
    std::string damaged = file.substr(0, HeaderEnd(file));
    const std::size_t window = AttributeValueOffset(damaged, "dataWindow");
    PutInt32(damaged, window, minX);
    PutInt32(damaged, window + 4, minY);
    PutInt32(damaged, window + 8, maxX);
    PutInt32(damaged, window + 12, maxY);
    return damaged + std::string(padding, '\0');
}

std::string WithOverlongAttribute(const std::string& file, const std::string& type, std::int32_t claimed,
                                  const std::string& present) {
    const std::size_t end = HeaderEnd(file) - 1;  // before the terminating zero
    return file.substr(0, end) + "damaged" + '\0' + type + '\0' + Int32Bytes(claimed) + present;
}

std::vector<DamagedFile> MakeDamagedFiles() {
    using Outcome = ConversionReport::Outcome;
    const std::string good = ExrBytes(ExrFixture::Generated(7, 3, [](int x, int y) {
        return Imf::Rgba(float(x), float(y), 0.5f, 1.0f);
    }));
    const std::string magicAndVersion = good.substr(0, 8);
    const std::int32_t kMax = INT32_MAX;

    std::vector<DamagedFile> files = {
        {"empty.exr", "", Outcome::InputUnreadable, "end of file"},
        {"random.exr", RandomBytes(4096, 1), Outcome::InputUnreadable, "not an image file"},
        {"png-renamed.exr", PngBytes(), Outcome::InputUnreadable, "not an image file"},
        // Past the magic number the library parses whatever follows as attributes.
        {"random-header.exr", magicAndVersion + RandomBytes(4096, 2), Outcome::InputUnreadable, ""},
        {"half-file.exr", good.substr(0, good.size() / 2), Outcome::InputUnreadable, ""},
        {"header-only.exr", good.substr(0, HeaderEnd(good)), Outcome::InputUnreadable, ""},
        {"inverted-window.exr", WithDataWindow(good, 10, 10, 0, 0, 64), Outcome::InputUnreadable,
         "Invalid data window"},
        {"widest-window.exr", WithDataWindow(good, INT32_MIN, INT32_MIN, kMax, kMax, 64), Outcome::InputUnreadable,
         "Invalid data window"},
        {"tall-window.exr", WithDataWindow(good, 0, 0, 0, 1 << 30, 64), Outcome::InputUnreadable, ""},
        {"wide-window.exr", WithDataWindow(good, 0, 0, (1 << 26) - 1, 0, 64), Outcome::InputUnreadable, ""},
        // Just below 2^31 pixels, with room for the whole (empty) chunk table of 16-line chunks:
        // the pixels are allocated, and the read fails.
        {"huge-window.exr", WithDataWindow(good, 0, 0, 46339, 46339, 2897 * 8 + 64), Outcome::InputUnreadable, ""},
        // 65536 × 32768 = 2^31 pixels, one too many for the pixel array.
        {"pixel-count-2-31.exr", WithDataWindow(good, 0, 0, 65535, 32767, 2048 * 8 + 64), Outcome::OutOfMemory,
         "65536 x 32768"},
    };
    // Values the library makes room for, and fills, from the claimed size before it reads them;
    // the bytes present are the ones each kind reads first. Only the last kind it merely
    // reserves, untouched.
    struct Claim {
        const char* type;
        std::int32_t claimed;
        std::string present;
        std::int32_t reported;  // the claim the message names
    };
    const Claim claims[] = {
        {"string", kMax, "abc", kMax},
        {"floatvector", kMax - 3, "abc", kMax - 3},
        {"stringvector", kMax, Int32Bytes(kMax - 4), kMax - 4},                           // one string of it all
        {"preview", 8 + 4 * 32768 * 16383, Int32Bytes(32768) + Int32Bytes(16383), 8 + 4 * 32768 * 16383},
        {"somethingElse", kMax, "abc", kMax},
    };
    for (const Claim& claim : claims) {
        files.push_back({std::string("long-") + claim.type + ".exr",
                         WithOverlongAttribute(good, claim.type, claim.claimed, claim.present), Outcome::InputUnreadable,
                         "header attribute \"damaged\" claims " + std::to_string(claim.reported) + " bytes"});
    }
    // Found by the fuzzer: the library reads a channel list up to its empty channel name, not by
    // its claimed length, so a string attribute can hide inside the length a channel list claims.
    const std::string hidden = std::string("hidden") + '\0' + "string" + '\0' + Int32Bytes(kMax) + "abc";
    files.push_back({"channel-list-hides-a-string.exr",
                     WithOverlongAttribute(good, "chlist", static_cast<std::int32_t>(1 + hidden.size()), '\0' + hidden),
                     Outcome::InputUnreadable, "header attribute \"hidden\" claims 2147483647 bytes"});
    return files;
}

}  // namespace quorvel::test
