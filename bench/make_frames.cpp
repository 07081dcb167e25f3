// make_frames: writes one benchmark frame, an RGBA half OpenEXR file of the given size and
// compression with render-like content (see FrameContent.h).
#include "bench/FrameContent.h"

#include <ImfRgbaFile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: make_frames OUTPUT.exr WIDTH HEIGHT none|zip|piz [SEED]\n");
        return 2;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const std::string compressionName = argv[4];
    const auto seed = static_cast<std::uint32_t>(argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 1);
    Imf::Compression compression;
    if (compressionName == "none") compression = Imf::NO_COMPRESSION;
    else if (compressionName == "zip") compression = Imf::ZIP_COMPRESSION;
    else if (compressionName == "piz") compression = Imf::PIZ_COMPRESSION;
    else {
        std::fprintf(stderr, "make_frames: unknown compression '%s'\n", argv[4]);
        return 2;
    }
    if (width < 1 || height < 1) {
        std::fprintf(stderr, "make_frames: invalid size %s x %s\n", argv[2], argv[3]);
        return 2;
    }

    auto pixels = std::make_unique<Imf::Rgba[]>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    quorvel::bench::FillFrame(pixels.get(), width, height, seed);
    try {
        Imf::RgbaOutputFile file(argv[1], width, height, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1,
                                 Imf::INCREASING_Y, compression);
        file.setFrameBuffer(pixels.get(), 1, static_cast<std::size_t>(width));
        file.writePixels(height);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_frames: %s\n", error.what());
        return 1;
    }
    return 0;
}
