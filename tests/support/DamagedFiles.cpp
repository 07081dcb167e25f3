#include "tests/support/DamagedFiles.h"

#include "conversion/write/PngEncoder.h"
#include "tests/support/LayeredFiles.h"

#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIDManifestAttribute.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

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

std::size_t HeaderEnd(const std::string& file) {
    return WalkHeader(file, [](const std::string&, std::size_t) {}) + 1;
}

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

std::string DeepExrBytes(int width, int height, Imf::Compression compression) {
    ScratchDir dir;
    const std::string path = dir.File("deep.exr");
    Imf::Header header(width, height);
    header.compression() = compression;
    header.setType(Imf::DEEPSCANLINE);
    for (const char* name : {"R", "G", "B", "A"}) header.channels().insert(name, Imf::Channel(Imf::HALF));
    header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<unsigned> counts(pixels);
    std::vector<std::vector<half>> colour(pixels);  // r, g, b, a of each sample in turn
    std::vector<std::vector<float>> depth(pixels);
    std::vector<half*> colourPointers(4 * pixels);
    std::vector<float*> depthPointers(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        counts[i] = 1 + static_cast<unsigned>(i % 3);
        for (unsigned s = 0; s < counts[i]; ++s) {
            for (int c = 0; c < 4; ++c) colour[i].push_back(half(c == 3 ? 0.5f : float(i % 7 + c + s) / 8.0f));
            depth[i].push_back(float(s + 1));
        }
        depthPointers[i] = depth[i].data();
    }
    Imf::DeepFrameBuffer buffer;
    buffer.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), sizeof(unsigned),
                                             sizeof(unsigned) * static_cast<std::size_t>(width)));
    const char* names[] = {"R", "G", "B", "A"};
    // Each channel's pointers in a table of their own: pixel i's samples of channel c start at
    // colour[i] + c and lie 4 halves apart.
    std::vector<std::vector<half*>> channelPointers(4, std::vector<half*>(pixels));
    for (int c = 0; c < 4; ++c) {
        for (std::size_t i = 0; i < pixels; ++i) channelPointers[c][i] = colour[i].data() + c;
        buffer.insert(names[c],
                      Imf::DeepSlice(Imf::HALF, reinterpret_cast<char*>(channelPointers[c].data()), sizeof(half*),
                                     sizeof(half*) * static_cast<std::size_t>(width), 4 * sizeof(half)));
    }
    buffer.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(depthPointers.data()), sizeof(float*),
                                      sizeof(float*) * static_cast<std::size_t>(width), sizeof(float)));
    {
        Imf::DeepScanLineOutputFile file(path.c_str(), header);
        file.setFrameBuffer(buffer);
        file.writePixels(height);
    }
    return ReadFileBytes(path);
}

std::string WithShortChannelList(const std::string& file) {
    std::string damaged = file;
    const std::size_t size = AttributeValueOffset(file, "channels") - 4;
    PutInt32(damaged, size, GetInt32(file, size) - 1);
    return damaged;
}

std::vector<DamagedFile> MakeDamagedFiles() {
    using Outcome = ConversionReport::Outcome;
    const std::string good = ExrBytes(
        ExrFixture::Generated(7, 3, [](int x, int y) { return Imf::Rgba(float(x), float(y), 0.5f, 1.0f); }));
    const std::string magicAndVersion = good.substr(0, 8);
    const std::int32_t kMax = INT32_MAX;

    std::vector<DamagedFile> files = {
        {"empty.exr", "", Outcome::InputUnreadable, "end of file"},
        {"random.exr", RandomBytes(4096, 1), Outcome::InputUnreadable, "not an OpenEXR file"},
        {"png-renamed.exr", PngBytes(), Outcome::InputUnreadable, "not an OpenEXR file"},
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
    // Headers that claim far more scan lines than the few bytes after them could hold. The first
    // makes the library's line count wrap around in 32 bits, so that it skips its own check of
    // the offset table and zeroes a table of 8 bytes a line, 16 GiB.
    files.push_back({"two-billion-lines.exr", WithDataWindow(good, 0, -1073741822, 0, 1073741821, 64),
                     Outcome::InputUnreadable, "134217728 chunks"});
    files.push_back({"hundred-million-lines.exr", WithDataWindow(good, 0, 0, 0, 99999999, 24), Outcome::InputUnreadable,
                     "6250000 chunks"});
    // A single line 2^24 pixels wide, stored one line a chunk: 128 MiB of samples from a few
    // hundred bytes, and line buffers of as much again per thread.
    const std::string oneLineChunks = ExrBytes([] {
        ExrFixture fixture = ExrFixture::Generated(7, 1, [](int x, int) { return Imf::Rgba(float(x), 0, 0, 1); });
        fixture.compression = Imf::ZIPS_COMPRESSION;
        return fixture;
    }());
    files.push_back({"sixteen-million-wide-line.exr", WithDataWindow(oneLineChunks, 0, 0, (1 << 24) - 1, 0, 64),
                     Outcome::InputUnreadable, "134217728 bytes of samples"});
    // 1 x 100 M pixels in a single tile, and zeros where its chunk should be: the library takes
    // the zeros for an empty chunk and would deliver 100 M pixels that no byte of the file holds.
    const std::string oneTile = ExrBytes([] {
        ExrFixture fixture = ExrFixture::Generated(1, 1, [](int, int) { return Imf::Rgba(1, 1, 1, 1); });
        fixture.tiled = true;
        return fixture;
    }());
    {
        std::string damaged = WithDataWindow(oneTile, 0, 0, 0, 99999999, 64);
        const std::size_t at = AttributeValueOffset(damaged, "tiles");
        PutInt32(damaged, at, 1);
        PutInt32(damaged, at + 4, 100000000);
        files.push_back(
            {"hundred-million-pixel-tile.exr", damaged, Outcome::InputUnreadable, "800000000 bytes of samples"});
    }
    // A whole 64 x 64 tiled file of one half channel whose tile description claims tiles of a
    // gigabyte or two, far beyond the image; the library makes room for whole tiles, twice per
    // thread.
    const std::string tiled = ExrBytes([] {
        ExrFixture fixture = ExrFixture::Generated(64, 64,
                                                   [](int x, int y) { return Imf::Rgba(float(x), float(y), 0, 1); });
        fixture.tiled = true;
        fixture.channels = Imf::WRITE_R;
        return fixture;
    }());
    struct Tiles {
        const char* name;
        std::int32_t width, height;
    };
    for (const Tiles& tiles : {Tiles{"tall-tiles.exr", 47, 10878993}, Tiles{"wide-tiles.exr", 3604866, 256}}) {
        std::string damaged = tiled;
        const std::size_t at = AttributeValueOffset(damaged, "tiles");
        PutInt32(damaged, at, tiles.width);
        PutInt32(damaged, at + 4, tiles.height);
        files.push_back({tiles.name, damaged, Outcome::InputUnreadable,
                         "tiles of " + std::to_string(tiles.width) + " x " + std::to_string(tiles.height)});
    }
    // Values the library makes room for, and fills, from the claimed size before it reads them;
    // the bytes present are the ones each kind reads first. Only the last kind it merely
    // reserves, untouched.
    struct Claim {
        const char* type;
        std::int32_t claimed;
        std::string present;
        std::string reason;
    };
    const Claim claims[] = {
        {"string", kMax, "abc", "'damaged', type 'string': Invalid size 2147483647"},
        {"floatvector", kMax - 3, "abc", "'damaged', type 'floatvector': Invalid size 2147483644"},
        {"stringvector", kMax, Int32Bytes(kMax - 4), "'damaged', type 'stringvector': Invalid size 2147483647"},
        {"preview", 8 + 4 * 32768 * 16383, Int32Bytes(32768) + Int32Bytes(16383),
         "'damaged', type 'preview': Invalid size for preview 32768 x 16383"},
        {"somethingElse", kMax, "abc", "'damaged', type 'somethingElse': Invalid size 2147483647"},
    };
    for (const Claim& claim : claims) {
        files.push_back({std::string("long-") + claim.type + ".exr",
                         WithOverlongAttribute(good, claim.type, claim.claimed, claim.present),
                         Outcome::InputUnreadable, claim.reason});
    }
    // Found by the fuzzer: the library reads a channel list up to its empty channel name, not by
    // its claimed length, so a string attribute can hide inside the length a channel list claims.
    const std::string hidden = std::string("hidden") + '\0' + "string" + '\0' + Int32Bytes(kMax) + "abc";
    files.push_back({"channel-list-hides-a-string.exr",
                     WithOverlongAttribute(good, "chlist", static_cast<std::int32_t>(1 + hidden.size()), '\0' + hidden),
                     Outcome::InputUnreadable, "'hidden', type 'string': Invalid size 2147483647"});
    // Up to OpenEXR 3.1 the C++ reader takes four bytes more for an ID manifest than it claims.
    // Behind the last attribute, an ID manifest, comes one that is sound as the header claims it
    // ("ab", a string of 88 bytes), but that the reader, four bytes on, takes for an attribute
    // "tring" of a type "X" claiming 2147418112 bytes.
    {
        const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(6, 2));
        Imf::Header header(window, window);
        header.channels().insert("R", Imf::Channel(Imf::HALF));
        Imf::IDManifest::ChannelGroupManifest group;
        group.setChannel("id");
        group.setComponent("name");
        group.insert(1, "one");
        Imf::IDManifest manifest;
        manifest.add(group);
        header.insert("zzManifest", Imf::IDManifestAttribute(manifest));
        ScratchDir dir;
        {
            Imf::OutputFile file(dir.File("manifest.exr").c_str(), header);
            std::vector<half> red(21, half(0.5f));
            Imf::FrameBuffer buffer;
            buffer.insert("R",
                          Imf::Slice(Imf::HALF, reinterpret_cast<char*>(red.data()), sizeof(half), 7 * sizeof(half)));
            file.setFrameBuffer(buffer);
            file.writePixels(3);
        }
        const std::string withManifest = ReadFileBytes(dir.File("manifest.exr"));
        const std::size_t end = HeaderEnd(withManifest) - 1;
        const std::string shifted = std::string("ab") + '\0' + "string" + '\0' + "X" + std::string(3, '\0') +
                                    "\xff\x7f" + std::string(86, 'v');
        files.push_back({"shifted-after-id-manifest.exr",
                         withManifest.substr(0, end) + shifted + withManifest.substr(end), Outcome::InputUnreadable,
                         "header attribute \"tring\" claims 2147418112 bytes"});
    }
    // Headers that OpenEXR's two readers read two ways (see WithShortChannelList): the checks
    // must judge the header the C++ reader will allocate from. Whole files of 7 x 3 pixels
    // claiming 2^31 lines (the C++ reader zero-fills an offset table of 16 GiB for them) or a
    // line 2^25 pixels wide (it used to convert into a gigabyte of outputs), and one with its
    // own data window.
    for (const auto& [name, window] :
         {std::pair{"two-views-two-billion-lines.exr", Imath::Box2i({0, -1073741822}, {0, 1073741821})},
          std::pair{"two-views-wide-line.exr", Imath::Box2i({0, 0}, {(1 << 25) - 1, 0})},
          std::pair{"two-views.exr", Imath::Box2i({0, 0}, {6, 2})}}) {
        std::string damaged = good;
        const std::size_t at = AttributeValueOffset(damaged, "dataWindow");
        PutInt32(damaged, at, window.min.x);
        PutInt32(damaged, at + 4, window.min.y);
        PutInt32(damaged, at + 8, window.max.x);
        PutInt32(damaged, at + 12, window.max.y);
        files.push_back({name, WithShortChannelList(damaged), Outcome::InputUnreadable,
                         "its header reads two ways: OpenEXR's readers disagree on its data window"});
    }
    // Deep scan lines, which the library's RGBA reader composites: a whole 7 x 5 file whose data
    // window claims 2^26 columns (5 x 2^26 sample counts, and a pixel array of 2.7 GB for
    // them, from some thousand bytes).
    {
        std::string damaged = DeepExrBytes(7, 5, Imf::ZIPS_COMPRESSION);
        PutInt32(damaged, AttributeValueOffset(damaged, "dataWindow") + 8, (1 << 26) - 1);
        files.push_back({"deep-sixty-million-wide.exr", damaged, Outcome::InputUnreadable,
                         "its 67108864 x 5 deep pixels need 1342177280 bytes of sample counts"});
    }
    // The same file claiming 17671 columns, whose sample counts the file could hold: but each
    // chunk's table decodes to the counts of 7 pixels, and OpenEXR 3.1's C++ reader would read
    // the rest of its table as the memory held it (its complaint then changed with the
    // allocator's fill).
    {
        std::string damaged = DeepExrBytes(7, 5, Imf::ZIPS_COMPRESSION);
        PutInt32(damaged, AttributeValueOffset(damaged, "dataWindow") + 8, 17670);
        files.push_back({"deep-sample-counts-short.exr", damaged, Outcome::InputUnreadable,
                         "the sample counts of the chunk of line 0 are damaged"});
    }
    // A two-part file whose second part claims 2^24 columns of 64 lines: a reader of that part
    // (--part 1) would allocate 8 GiB for pixels that some hundred bytes cannot hold, so the
    // file is held to the bounds for every part, not only the first.
    {
        ScratchDir parts;
        const std::string path = parts.File("parts.exr");
        PartFixture part{"a", RgbChannels("", Imf::HALF, 0.25), 64, 64};
        PartFixture second = part;
        second.name = "b";
        WriteParts(path, {part, second});
        std::string damaged = ReadFileBytes(path);
        const std::string key = std::string("dataWindow") + '\0' + "box2i" + '\0';
        const std::size_t at = damaged.find(key, damaged.find(key) + 1);
        if (at == std::string::npos) throw std::runtime_error("no second data window");
        PutInt32(damaged, at + key.size() + 4 + 8, (1 << 24) - 1);
        files.push_back({"second-part-sixteen-million-wide.exr", damaged, Outcome::InputUnreadable,
                         "part 1's 16777216 x 64 pixels hold 6442450944 bytes of samples"});
    }
    return files;
}

}  // namespace quorvel::test
