// The loader against files written by OpenEXR itself: every storage the library offers, data
// windows away from the origin, files that hold fewer channels than RGB, and files it rejects.
#include "conversion/read/ChunkDecoder.h"
#include "conversion/read/ExrHeaderCheck.h"
#include "conversion/read/ExrLoader.h"
#include "tests/support/DamagedFiles.h"
#include "tests/support/TestSupport.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace quorvel {
namespace {

using test::ExrFixture;
using test::HalfFromBits;
using test::RecordingDebugOutput;
using test::ScratchDir;

// The pixels of `path` as the library's own RGBA reader gives them for its data window.
std::vector<Imf::Rgba> ReadWithLibrary(const std::string& path) {
    Imf::RgbaInputFile file(path.c_str());
    const Imath::Box2i w = file.dataWindow();
    const long width = w.max.x - w.min.x + 1, height = w.max.y - w.min.y + 1;
    std::vector<Imf::Rgba> rows(static_cast<std::size_t>(width) * height);
    // Row by row, each with its own origin: a different route from the loader's single read.
    for (int y = w.min.y; y <= w.max.y; ++y) {
        Imf::Rgba* row = rows.data() + static_cast<std::size_t>(y - w.min.y) * width;
        file.setFrameBuffer(row - w.min.x, 1, 0);
        file.readPixels(y);
    }
    return rows;
}

ExrFixture Noise(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    return ExrFixture::Generated(width, height, [&](int x, int y) {
        // Smooth values plus noise, with negative and above-one samples.
        const float base = float(x) / float(width) - float(y) / float(height) * 0.5f;
        return Imf::Rgba(base + float(random() % 100) / 1000.0f, base * 3.0f, HalfFromBits(random() & 0x7bff), 1.0f);
    });
}

void ExpectLoads(const std::string& path, const ExrFixture& fixture, const std::vector<Imf::Rgba>& expected) {
    RgbaImage image;
    std::int32_t width = 0, height = 0;
    RecordingDebugOutput debug;
    ReadRgbaImage(path.c_str(), image, width, height, debug);
    ASSERT_EQ(width, fixture.width);
    ASSERT_EQ(height, fixture.height);
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    ASSERT_EQ(expected.size(), image.PixelCount());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_TRUE(test::SameBits(image.pixels[i], expected[i])) << path << ": pixel " << i;
}

ExrFixture Stored(ExrFixture fixture, Imf::Compression compression, bool tiled = false,
                  Imf::LevelMode levels = Imf::ONE_LEVEL) {
    fixture.compression = compression;
    fixture.tiled = tiled;
    fixture.levels = levels;
    return fixture;
}

ExrFixture WindowFrom(ExrFixture fixture, int minX, int minY) {
    fixture.minX = minX;
    fixture.minY = minY;
    return fixture;
}

ExrFixture WithChannels(ExrFixture fixture, Imf::RgbaChannels channels) {
    fixture.channels = channels;
    return fixture;
}

// Files in every storage the library writes, with data windows away from the origin and with
// fewer channels than RGBA. Lossless storages must arrive bit for bit as written; lossy ones, and
// files whose missing channels the library fills in, as the library's own reader delivers them.
TEST(Loader, ReadsEveryStorageWindowAndChannelLayout) {
    struct Case {
        const char* what;
        bool asWritten;     // else as the library reads it
        bool chunkDecoder;  // read by the chunk decoder, else by the C++ reader
        ExrFixture fixture;
    };
    const Case cases[] = {
        {"no compression", true, true, Stored(Noise(37, 23, 3), Imf::NO_COMPRESSION)},
        {"RLE", true, true, Stored(Noise(37, 23, 3), Imf::RLE_COMPRESSION)},
        {"ZIPS", true, true, Stored(Noise(37, 23, 3), Imf::ZIPS_COMPRESSION)},
        {"ZIP", true, true, Stored(Noise(37, 23, 3), Imf::ZIP_COMPRESSION)},
        {"PIZ", true, true, Stored(Noise(37, 23, 3), Imf::PIZ_COMPRESSION)},
        {"PXR24", true, false, Stored(Noise(37, 23, 3), Imf::PXR24_COMPRESSION)},  // lossless for half samples
        {"ZIP tiles", true, false, Stored(Noise(37, 23, 3), Imf::ZIP_COMPRESSION, true)},
        {"PIZ tiles, mipmapped", true, false, Stored(Noise(37, 23, 3), Imf::PIZ_COMPRESSION, true, Imf::MIPMAP_LEVELS)},
        {"B44", false, false, Stored(Noise(41, 19, 5), Imf::B44_COMPRESSION)},
        {"B44A", false, false, Stored(Noise(41, 19, 5), Imf::B44A_COMPRESSION)},
        {"DWAA", false, false, Stored(Noise(41, 19, 5), Imf::DWAA_COMPRESSION)},
        {"DWAB", false, false, Stored(Noise(41, 19, 5), Imf::DWAB_COMPRESSION)},
        // min (-10, 5), max (9, 14): 20 x 10 pixels, the file's pixel (-10, 5) first.
        {"window left of the origin", true, true, WindowFrom(Noise(20, 10, 9), -10, 5)},
        {"window above the origin", true, true, WindowFrom(Noise(5, 4, 9), 7, -3)},
        {"window far above the origin", true, true, WindowFrom(Noise(3, 2, 9), -3, -1000000)},
        {"window where min.y x width passes 32 bits", true, true, WindowFrom(Noise(4, 3, 9), 5, 1'000'000'000)},
        // Even sizes: luminance/chroma files subsample chroma by two.
        {"Y", false, false, WithChannels(Noise(16, 8, 13), Imf::WRITE_Y)},
        {"YA", false, false, WithChannels(Noise(16, 8, 13), Imf::WRITE_YA)},
        {"YC", false, false, WithChannels(Noise(16, 8, 13), Imf::WRITE_YC)},
        {"R", false, true, WithChannels(Noise(16, 8, 13), Imf::WRITE_R)},
        {"G", false, true, WithChannels(Noise(16, 8, 13), Imf::WRITE_G)},
        // Widths that leave pixels after the last full group of eight, split by ZIP and not.
        {"RGB", false, true, WithChannels(Noise(19, 8, 13), Imf::WRITE_RGB)},
        {"RGB, no compression", false, true,
         Stored(WithChannels(Noise(21, 3, 13), Imf::WRITE_RGB), Imf::NO_COMPRESSION)},
        {"R and B", false, true, WithChannels(Noise(16, 8, 13), Imf::RgbaChannels(Imf::WRITE_R | Imf::WRITE_B))},
    };
    ScratchDir dir;
    const std::string path = dir.File("case.exr");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteExr(path, c.fixture);
        EXPECT_EQ(ChunkDecoder::Open(path.c_str()) != nullptr, c.chunkDecoder);
        ExpectLoads(path, c.fixture, c.asWritten ? c.fixture.pixels : ReadWithLibrary(path));
    }
}

TEST(Loader, AbsentChannelsReadAsZeroAndAbsentAlphaAsOne) {
    ScratchDir dir;
    ExrFixture redOnly = Noise(3, 2, 1);
    redOnly.channels = Imf::WRITE_R;
    test::WriteExr(dir.File("red.exr"), redOnly);
    RgbaImage image;
    std::int32_t width, height;
    RecordingDebugOutput debug;
    ReadRgbaImage(dir.File("red.exr").c_str(), image, width, height, debug);
    ASSERT_EQ(image.PixelCount(), redOnly.pixels.size());
    for (std::size_t i = 0; i < redOnly.pixels.size(); ++i) {
        const Imf::Rgba& p = redOnly.pixels[i];
        EXPECT_TRUE(test::SameBits(image.pixels[i], Imf::Rgba(p.r, 0.0f, 0.0f, 1.0f))) << "pixel " << i;
    }
}

// An image of zeros, the most compressible content there is, in R, G, B and A of `type`,
// written with the library's generic writers: scan lines, or tiles of tileWidth x tileHeight
// at every level of `levels`.
struct ZeroImage {
    int width, height;
    Imf::Compression compression;
    Imf::PixelType type;
    bool tiled = false;
    int tileWidth = 0, tileHeight = 0;
    Imf::LevelMode levels = Imf::ONE_LEVEL;
    Imf::LevelRoundingMode rounding = Imf::ROUND_DOWN;
};

void WriteZeros(const std::string& path, const ZeroImage& image) {
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(image.width - 1, image.height - 1));
    Imf::Header header(window, window, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, image.compression);
    const char* names[] = {"R", "G", "B", "A"};
    for (const char* name : names) header.channels().insert(name, Imf::Channel(image.type));
    const std::size_t sample = image.type == Imf::HALF ? 2 : 4;
    std::vector<char> zeros(static_cast<std::size_t>(image.width) * image.height * sample, 0);
    Imf::FrameBuffer buffer;  // every channel reads the same zeros
    for (const char* name : names)
        buffer.insert(name,
                      Imf::Slice(image.type, zeros.data(), sample, sample * static_cast<std::size_t>(image.width)));
    if (!image.tiled) {
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(buffer);
        file.writePixels(image.height);
        return;
    }
    header.setTileDescription(Imf::TileDescription(image.tileWidth, image.tileHeight, image.levels, image.rounding));
    Imf::TiledOutputFile file(path.c_str(), header);
    file.setFrameBuffer(buffer);  // smaller levels lie inside level 0's window, so the zeros cover them
    for (int ly = 0; ly < file.numYLevels(); ++ly)
        for (int lx = 0; lx < file.numXLevels(); ++lx) {
            if (image.levels != Imf::RIPMAP_LEVELS && lx != ly) continue;
            file.writeTiles(0, file.numXTiles(lx) - 1, 0, file.numYTiles(ly) - 1, lx, ly);
        }
}

// The chunk decoder takes only half samples (the table above shows which storages it takes): the
// C++ reader narrows float ones, so they are left to it.
TEST(ChunkDecoder, LeavesFloatSamplesToTheCppReader) {
    ScratchDir dir;
    const std::string path = dir.File("zeros.exr");
    WriteZeros(path, {8, 4, Imf::ZIP_COMPRESSION, Imf::FLOAT});
    EXPECT_EQ(ChunkDecoder::Open(path.c_str()), nullptr);
    WriteZeros(path, {8, 4, Imf::ZIP_COMPRESSION, Imf::HALF});
    const auto decoder = ChunkDecoder::Open(path.c_str());
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->Width(), 8);
    EXPECT_EQ(decoder->Height(), 4);
}

// A file that the chunk decoder takes but cannot decode is judged by the C++ reader, in its
// words: here a file cut short in its third chunk.
TEST(ChunkDecoder, AFileItCannotDecodeIsJudgedByTheCppReader) {
    ScratchDir dir;
    const std::string path = dir.File("cut.exr");
    const ExrFixture fixture = Stored(Noise(40, 64, 21), Imf::ZIP_COMPRESSION);  // four chunks of 16 lines
    const std::string bytes = test::ExrBytes(fixture);
    test::WriteFileBytes(path, bytes.substr(0, bytes.size() * 6 / 10));

    const auto decoder = ChunkDecoder::Open(path.c_str());
    ASSERT_NE(decoder, nullptr);
    std::vector<Imf::Rgba> rows(static_cast<std::size_t>(40) * 16);
    const auto worker = decoder->NewWorker();
    EXPECT_TRUE(decoder->Decode(*worker, 0, rows.data()));
    EXPECT_FALSE(decoder->Decode(*worker, 3, rows.data()));

    std::string libraryWords;
    try {
        ReadWithLibrary(path);
    } catch (const std::exception& error) {
        libraryWords = error.what();
    }
    ASSERT_FALSE(libraryWords.empty());
    RecordingDebugOutput debug;
    RgbaImage image;
    std::int32_t width = 0, height = 0;
    try {
        ReadRgbaImage(path.c_str(), image, width, height, debug);
        ADD_FAILURE() << "read without error";
    } catch (const InputReadError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.substr(message.size() - std::min(message.size(), libraryWords.size())), libraryWords);
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
    EXPECT_EQ(debug.messages, std::vector<std::string>{"Importing: 40;64\r\n"});  // announced once
}

// A PIZ file of half R, G, B and A made by `half(x, y, channel)`, with a float channel D and an
// unsigned one N where `extras` is set (between B and G and between G and R in the file's order,
// so that a wrong size for their planes would move G's and R's).
struct PizImage {
    const char* what;
    int width, height;
    std::function<std::uint16_t(int, int, int)> half;
    bool extras = false;
};

std::vector<Imf::Rgba> WritePiz(const std::string& path, const PizImage& image) {
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(image.width - 1, image.height - 1));
    Imf::Header header(window, window, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, Imf::PIZ_COMPRESSION);
    const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    std::vector<Imf::Rgba> pixels(count);
    std::vector<float> depth(count);
    std::vector<std::uint32_t> ids(count);
    std::mt19937 random(7);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + x;
            pixels[i] = Imf::Rgba(HalfFromBits(image.half(x, y, 0)), HalfFromBits(image.half(x, y, 1)),
                                  HalfFromBits(image.half(x, y, 2)), HalfFromBits(image.half(x, y, 3)));
            std::uint32_t bits = static_cast<std::uint32_t>(random());
            std::memcpy(&depth[i], &bits, 4);
            ids[i] = static_cast<std::uint32_t>(random());
        }
    Imf::FrameBuffer buffer;
    const std::size_t line = sizeof(Imf::Rgba) * static_cast<std::size_t>(image.width);
    char* base = reinterpret_cast<char*>(pixels.data());
    const char* names[] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
        header.channels().insert(names[c], Imf::Channel(Imf::HALF));
        buffer.insert(names[c], Imf::Slice(Imf::HALF, base + 2 * c, sizeof(Imf::Rgba), line));
    }
    if (image.extras) {
        header.channels().insert("D", Imf::Channel(Imf::FLOAT));
        header.channels().insert("N", Imf::Channel(Imf::UINT));
        buffer.insert("D", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(depth.data()), 4, 4 * image.width));
        buffer.insert("N", Imf::Slice(Imf::UINT, reinterpret_cast<char*>(ids.data()), 4, 4 * image.width));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(buffer);
    file.writePixels(image.height);
    return pixels;
}

// Every chunk of `path` decoded by the chunk decoder itself (not through the loader, which would
// hide a chunk it gave up on behind the C++ reader's read).
std::vector<Imf::Rgba> DecodeEveryChunk(const std::string& path) {
    const auto decoder = ChunkDecoder::Open(path.c_str());
    if (!decoder) {
        ADD_FAILURE() << "not taken by the chunk decoder";
        return {};
    }
    const auto width = static_cast<std::size_t>(decoder->Width());
    std::vector<Imf::Rgba> pixels(width * static_cast<std::size_t>(decoder->Height()));
    const auto worker = decoder->NewWorker();
    for (int chunk = decoder->Chunks() - 1; chunk >= 0; --chunk)  // one worker, chunks of every size
        EXPECT_TRUE(decoder->Decode(*worker, chunk, pixels.data() + decoder->FirstRow(chunk) * width))
            << "chunk " << chunk;
    return pixels;
}

// PIZ chunks arrive as written: fewer than 2^14 values in a chunk and more (the wavelet's two forms),
// codes longer than the decoder's table, runs, images smaller than the wavelet's 2 × 2 step and
// of odd sizes, and float and unsigned planes among the halves.
TEST(ChunkDecoder, DecodesPizChunksAsWritten) {
    std::mt19937 random(11);
    auto smooth = [](int x, int y, int c) { return static_cast<std::uint16_t>(0x3c00 + x * 3 + y * 5 + c); };
    auto anyBits = [&](int, int, int) { return static_cast<std::uint16_t>(random()); };  // stored as they are
    auto spread = [](int x, int y, int c) { return static_cast<std::uint16_t>(x * 37 + y * 1031 + c * 16411); };
    auto rareOnes = [&](int, int, int) {  // mostly one value: a short code for it, long ones for the rest
        return static_cast<std::uint16_t>(random() % 64 == 0 ? random() : 0x3800);
    };
    const PizImage cases[] = {
        {"smooth, within 14 bits", 67, 45, smooth},
        {"every bit pattern, within 14 bits once ranked", 64, 40, anyBits},
        {"more than 2^14 values in a chunk", 1024, 40, spread},
        {"rare values among one", 90, 70, rareOnes},
        {"one value", 50, 33, [](int, int, int) { return std::uint16_t{0x4000}; }},
        {"zeros", 20, 40, [](int, int, int) { return std::uint16_t{0}; }},
        {"one pixel", 1, 1, anyBits},
        {"one column", 1, 40, rareOnes},
        {"one line", 70, 1, smooth},
        {"odd sizes", 33, 17, rareOnes},
        {"float and unsigned planes among the halves", 37, 35, smooth, true},
        {"float and unsigned planes, any bits", 29, 36, anyBits, true},
        {"float and unsigned planes, more than 2^14 values in a chunk", 1000, 36, spread, true},
    };
    ScratchDir dir;
    const std::string path = dir.File("piz.exr");
    for (const PizImage& image : cases) {
        SCOPED_TRACE(image.what);
        const std::vector<Imf::Rgba> written = WritePiz(path, image);
        const std::vector<Imf::Rgba> decoded = DecodeEveryChunk(path);
        ASSERT_EQ(decoded.size(), written.size());
        for (std::size_t i = 0; i < written.size(); ++i)
            ASSERT_TRUE(test::SameBits(decoded[i], written[i])) << "pixel " << i;
    }
}

// A damaged PIZ chunk is decoded only where the C++ reader decodes it too, and then to the same
// samples: single bytes changed all over the chunks of a file of two.
TEST(ChunkDecoder, DecodesADamagedPizChunkOnlyAsTheCppReaderDoes) {
    ScratchDir dir;
    const std::string path = dir.File("piz.exr");
    std::mt19937 random(5);
    auto noise = [&](int x, int y, int c) {
        return static_cast<std::uint16_t>(random() % 50 == 0 ? random() : 0x3c00 + x + y * 2 + c);
    };
    WritePiz(path, {"noise", 64, 64, noise});
    const std::string bytes = test::ReadFileBytes(path);
    std::size_t decodedHere = 0, refused = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        std::string damaged = bytes;
        // The chunks make all but the first few hundred bytes of the file.
        const std::size_t at = bytes.size() / 4 + random() % (bytes.size() - bytes.size() / 4);
        damaged[at] = static_cast<char>(damaged[at] ^ static_cast<char>(1 + random() % 255));
        test::WriteFileBytes(path, damaged);
        const auto decoder = ChunkDecoder::Open(path.c_str());
        if (!decoder) continue;
        Imf::RgbaInputFile library(path.c_str());
        const auto width = static_cast<std::size_t>(decoder->Width());
        for (int chunk = 0; chunk < decoder->Chunks(); ++chunk) {
            const std::size_t rows = static_cast<std::size_t>(decoder->RowCount(chunk));
            std::vector<Imf::Rgba> ours(width * rows), theirs(width * rows);
            const auto worker = decoder->NewWorker();
            const bool decoded = decoder->Decode(*worker, chunk, ours.data());
            bool libraryDecoded = true;
            try {
                library.setFrameBuffer(theirs.data() - decoder->FirstRow(chunk) * width, 1, width);
                library.readPixels(decoder->FirstRow(chunk), decoder->FirstRow(chunk) + decoder->RowCount(chunk) - 1);
            } catch (const std::exception&) {
                libraryDecoded = false;
            }
            if (!decoded) {
                ++refused;
                continue;
            }
            ++decodedHere;
            ASSERT_TRUE(libraryDecoded) << "byte " << at << ", chunk " << chunk << ": decoded here only";
            for (std::size_t i = 0; i < ours.size(); ++i)
                ASSERT_TRUE(test::SameBits(ours[i], theirs[i]))
                    << "byte " << at << ", chunk " << chunk << ", pixel " << i;
        }
    }
    EXPECT_GT(refused, 0u) << decodedHere;  // the damage reached the decoder
    EXPECT_GT(decodedHere, 0u);
}

// The header check refuses what a file cannot hold; at the edge, with files that compress as
// far as each compression goes, every storage must still load, and load its zeros.
// One compression a case, so that each stays short under an emulator.
class MostCompressible : public testing::TestWithParam<Imf::Compression> {};

std::string CompressionCaseName(const testing::TestParamInfo<Imf::Compression>& info) {
    static const char* const names[] = {"None", "RLE", "ZIPS", "ZIP", "PIZ", "PXR24", "B44", "B44A", "DWAA", "DWAB"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(, MostCompressible,
                         testing::Values(Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION,
                                         Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION, Imf::PXR24_COMPRESSION,
                                         Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION, Imf::DWAA_COMPRESSION,
                                         Imf::DWAB_COMPRESSION),
                         CompressionCaseName);

TEST_P(MostCompressible, FilesOfEveryStorageAreRead) {
    const Imf::Compression compressions[] = {GetParam()};
    std::vector<ZeroImage> images;
    for (Imf::Compression compression : compressions)
        for (Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
            images.push_back({1024, 512, compression, type});
            images.push_back({4096, 1, compression, type});  // one line in chunks of up to 256
            images.push_back({1, 1, compression, type});
            images.push_back({512, 512, compression, type, true, 64, 64});
            images.push_back({300, 200, compression, type, true, 32, 16, Imf::MIPMAP_LEVELS, Imf::ROUND_DOWN});
            images.push_back({300, 200, compression, type, true, 32, 16, Imf::MIPMAP_LEVELS, Imf::ROUND_UP});
            images.push_back({129, 65, compression, type, true, 16, 16, Imf::RIPMAP_LEVELS, Imf::ROUND_DOWN});
            images.push_back({129, 65, compression, type, true, 16, 16, Imf::RIPMAP_LEVELS, Imf::ROUND_UP});
            images.push_back({1, 1, compression, type, true, 1024, 1024});  // tiny images in large tiles
            images.push_back({3, 2, compression, type, true, 256, 1024, Imf::MIPMAP_LEVELS, Imf::ROUND_UP});
        }
    ScratchDir dir;
    const std::string path = dir.File("zeros.exr");
    for (const ZeroImage& image : images) {
        SCOPED_TRACE(testing::Message() << image.width << " x " << image.height << ", compression " << image.compression
                                        << ", type " << image.type << (image.tiled ? ", tiled" : "") << ", levels "
                                        << image.levels << ", rounding " << image.rounding);
        WriteZeros(path, image);
        RgbaImage loaded;
        std::int32_t width = 0, height = 0;
        RecordingDebugOutput debug;
        ASSERT_NO_THROW(ReadRgbaImage(path.c_str(), loaded, width, height, debug));
        ASSERT_EQ(width, image.width);
        ASSERT_EQ(height, image.height);
        for (std::size_t i = 0; i < loaded.PixelCount(); ++i)
            ASSERT_TRUE(test::SameBits(loaded.pixels[i], Imf::Rgba(0.0f, 0.0f, 0.0f, 0.0f))) << "pixel " << i;
    }
}

// OpenEXR keeps two whole-chunk buffers per thread; where they would outweigh the image, the
// file is opened with fewer threads, and with all of them where the chunks are small.
TEST(Loader, OpensWithFewerThreadsWhereChunkBuffersOutweighTheImage) {
    struct Case {
        ZeroImage image;
        int threads;   // asked for
        int expected;  // given
    };
    const Case cases[] = {
        {{1920, 1080, Imf::ZIP_COMPRESSION, Imf::HALF}, 8, 8},   // 16-line chunks: 1/67 of the image each
        {{1920, 1080, Imf::DWAB_COMPRESSION, Imf::HALF}, 8, 2},  // 256-line chunks: buffers for 2 threads fit
        {{4096, 1, Imf::DWAB_COMPRESSION, Imf::HALF}, 8, 0},     // one line in 256-line buffers
        {{64, 64, Imf::ZIP_COMPRESSION, Imf::HALF, true, 64, 64}, 2, 0},
        {{1024, 1024, Imf::ZIP_COMPRESSION, Imf::HALF, true, 64, 64}, 2, 2},
        {{1024, 1024, Imf::ZIP_COMPRESSION, Imf::HALF}, 0, 0},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image.width << " x " << c.image.height << ", compression "
                                        << c.image.compression << (c.image.tiled ? ", tiled" : ""));
        WriteZeros(dir.File("threads.exr"), c.image);
        const HeaderVerdict verdict = CheckHeader(dir.File("threads.exr").c_str(), c.threads);
        EXPECT_EQ(verdict.refusal, "");
        EXPECT_EQ(verdict.threads, c.expected);
    }
}

TEST(Loader, AnnouncesTheSizeOnTheDebugChannel) {
    ScratchDir dir;
    struct Size {
        int width, height;
        const char* line;
    };
    const Size sizes[] = {{1, 1, "Importing: 1;1\r\n"}, {7, 3, "Importing: 7;3\r\n"}};
    for (const Size& s : sizes) {
        ExrFixture fixture = Noise(s.width, s.height, 2);
        test::WriteExr(dir.File("size.exr"), fixture);
        RgbaImage image;
        std::int32_t width, height;
        RecordingDebugOutput debug;
        ReadRgbaImage(dir.File("size.exr").c_str(), image, width, height, debug);
        EXPECT_EQ(debug.messages, std::vector<std::string>{s.line});
    }
}

TEST(Loader, ReplacesThePreviousPixels) {
    ScratchDir dir;
    test::WriteExr(dir.File("one.exr"), Noise(2, 2, 1));
    test::WriteExr(dir.File("two.exr"), Noise(5, 1, 2));
    RgbaImage image;
    std::int32_t width, height;
    RecordingDebugOutput debug;
    ReadRgbaImage(dir.File("one.exr").c_str(), image, width, height, debug);
    ReadRgbaImage(dir.File("two.exr").c_str(), image, width, height, debug);
    EXPECT_EQ(image.width, 5);
    EXPECT_EQ(image.height, 1);
}

// Each reason names the file, in quotes, so that it can be shown on its own, and says what is
// wrong with it.
TEST(Loader, RejectsWhatIsNotAReadableExrFileByNameAndReason) {
    ScratchDir dir;
    test::WriteExr(dir.File("good.exr"), Noise(30, 30, 4));
    const std::string good = test::ReadFileBytes(dir.File("good.exr"));
    test::WriteFileBytes(dir.File("truncated.exr"), good.substr(0, good.size() / 2));
    test::WriteFileBytes(dir.File("empty.exr"), "");
    test::WriteFileBytes(dir.File("text.exr"), "this is not an image\n");
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"", "No such file or directory"},          {dir.File("missing.exr"), "No such file or directory"},
        {dir.File("empty.exr"), "end of file"},     {dir.File("text.exr"), "not an OpenEXR file"},
        {dir.File("truncated.exr"), "end of file"}, {dir.path().string(), ""},  // a folder: the system's words differ
    };
    for (const Case& c : cases) {
        RgbaImage image;
        std::int32_t width, height;
        RecordingDebugOutput debug;
        try {
            ReadRgbaImage(c.path.c_str(), image, width, height, debug);
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const InputReadError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("\"" + c.path + "\""), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace quorvel
