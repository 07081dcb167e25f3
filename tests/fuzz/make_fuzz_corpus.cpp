// make_fuzz_corpus: writes the fuzzer's seed corpus into a folder: small files of every storage
// the library writes (each compression, scan lines and tiles, mip-maps, luminance and chroma,
// fewer channels, a window away from the origin), and the damaged inputs of the test suite.
//   make_fuzz_corpus DIR
#include "tests/support/DamagedFiles.h"
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <exception>
#include <string>

using quorvel::test::ExrFixture;

// Builds small images in memory and writes each one to DIR through one local helper, then adds the
// test suite's damaged files byte for byte. The pixel values come from fixed formulas, and file
// names from a running number or the damaged file's own name. An exception from any step ends the
// run with exit code 1, and files already written stay in the folder.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    try {
        const Imf::Compression compressions[] = {Imf::NO_COMPRESSION,  Imf::RLE_COMPRESSION,  Imf::ZIPS_COMPRESSION,
                                                 Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION,  Imf::PXR24_COMPRESSION,
                                                 Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION, Imf::DWAA_COMPRESSION,
                                                 Imf::DWAB_COMPRESSION};
        int serial = 0;
        // The shared counter keeps names apart when a kind repeats: the ten compressions take 0 to
        // 19, the mipmap 20, the channel layouts 21 to 25 and the window 26. Reordering the writes
        // renames the seeds. The fixture is passed by value, so the caller can go on changing its
        // own.
        auto write = [&](ExrFixture fixture, const char* kind) {
            const std::string path = dir + "/seed-" + std::to_string(serial++) + "-" + kind + ".exr";
            quorvel::test::WriteExr(path, fixture);
        };
        for (Imf::Compression compression : compressions) {
            ExrFixture small = ExrFixture::Generated(
                7, 5, [](int x, int y) { return Imf::Rgba(float(x) * 0.25f, float(y) - 2.0f, float(x * y), 1.0f); });
            small.compression = compression;
            write(small, "scanlines");
            small.tiled = true;
            write(small, "tiles");
        }
        ExrFixture mipmap = ExrFixture::Generated(18, 17, [](int x, int y) { return Imf::Rgba(x, y, 0.5f, 1.0f); });
        mipmap.tiled = true;
        mipmap.levels = Imf::MIPMAP_LEVELS;
        write(mipmap, "mipmap");
        const Imf::RgbaChannels layouts[] = {Imf::WRITE_Y, Imf::WRITE_YC, Imf::WRITE_YA, Imf::WRITE_RGB, Imf::WRITE_R};
        for (Imf::RgbaChannels layout : layouts) {
            ExrFixture fewer = ExrFixture::Generated(6, 4, [](int x, int y) { return Imf::Rgba(x, y, x - y, 1.0f); });
            fewer.channels = layout;
            write(fewer, "channels");
        }
        ExrFixture away = ExrFixture::Generated(3, 2, [](int x, int) { return Imf::Rgba(x, 1, 2, 1); });
        away.minX = -10;
        away.minY = 5;
        write(away, "window");

        // The limit keeps big inputs out of the corpus: huge-window.exr, with 2897 * 8 + 64 =
        // 23240 bytes of padding alone, is skipped, while empty.exr passes.
        for (const quorvel::test::DamagedFile& damaged : quorvel::test::MakeDamagedFiles())
            if (damaged.bytes.size() <= 16384)
                quorvel::test::WriteFileBytes(dir + "/damaged-" + damaged.name, damaged.bytes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_fuzz_corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}
