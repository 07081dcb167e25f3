// make_frames: writes one benchmark frame, an RGBA half OpenEXR file of the given size and
// compression with render-like content (see FrameContent.h); with `float`, an RGB FLOAT file of
// world positions instead, as a position pass holds them.
#include "bench/FrameContent.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// World positions of a floor and a back wall seen by a camera, in centimetres, with sampling noise
// in the last bits: values from about -2000 to 2000 with every fraction bit in use.
void WritePositionFrame(const char* path, int width, int height, Imf::Compression compression, std::uint32_t seed) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<float> rgb(3 * count);
    // One 32-bit state runs through the whole frame and wraps on overflow, so the same seed and
    // size give the same samples. Changing the loop order would give each pixel different noise.
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly, so the noise runs from -0.5 to just under 0.5:
            // a jitter of up to half a pixel, applied to both coordinates below.
            const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
            // Both coordinates are in units of the height. At 3840 × 2160, u is 0 near x = 1944,
            // close to the middle.
            const float u = (static_cast<float>(x) + noise) / static_cast<float>(height) - 0.9f;
            const float v = (static_cast<float>(y) + noise) / static_cast<float>(height);
            float* p =
                &rgb[3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x))];
            // v carries the jitter, so the edge is ragged: at height 2160, row 972 has pixels on
            // both sides of it.
            if (v < 0.45f) {  // the wall, 1500 cm away
                p[0] = u * 1500.0f;
                p[1] = (0.45f - v) * 1500.0f;
                p[2] = -1500.0f;
            } else {  // the floor, its depth falling off towards the camera
                // v is at least 0.45 here, which keeps the divisor near 0.01 or above. The depth
                // is about 268 at v = 1 and reaches 1500 at v = 0.54; above that row the cap holds
                // z at the wall's distance.
                const float depth = 150.0f / (v - 0.44f);
                p[0] = u * depth;
                p[1] = 0.0f;
                p[2] = -std::min(depth, 1500.0f);
            }
        }
    Imf::Header header(width, height);
    header.compression() = compression;
    Imf::FrameBuffer frame;
    // The three slices share one interleaved array: each starts c floats in, steps 12 bytes per
    // pixel and 12 × width per row.
    for (int c = 0; c < 3; ++c) {
        const char* name = c == 0 ? "R" : c == 1 ? "G" : "B";
        header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        frame.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(rgb.data() + c), 3 * sizeof(float),
                                      3 * sizeof(float) * static_cast<std::size_t>(width)));
    }
    // The constructor writes the header, so compression and channels must be set by now. The frame
    // buffer only points into rgb, which has to outlive writePixels.
    Imf::OutputFile file(path, header);
    file.setFrameBuffer(frame);
    file.writePixels(height);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: make_frames OUTPUT.exr WIDTH HEIGHT none|zip|piz [SEED] [float]\n");
        return 2;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const std::string compressionName = argv[4];
    const auto seed = static_cast<std::uint32_t>(argc >= 6 ? std::strtoul(argv[5], nullptr, 10) : 1);
    // Only the seventh argument is compared with "float", so a seed must be given before it.
    const bool floats = argc == 7 && std::string(argv[6]) == "float";
    if (argc == 7 && !floats) {
        std::fprintf(stderr, "make_frames: unknown sample type '%s'\n", argv[6]);
        return 2;
    }
    Imf::Compression compression;
    if (compressionName == "none")
        compression = Imf::NO_COMPRESSION;
    else if (compressionName == "zip")
        compression = Imf::ZIP_COMPRESSION;
    else if (compressionName == "piz")
        compression = Imf::PIZ_COMPRESSION;
    else {
        std::fprintf(stderr, "make_frames: unknown compression '%s'\n", argv[4]);
        return 2;
    }
    // Text that is not a number becomes 0 in atoi and is caught here, before the sizes are cast to
    // unsigned.
    if (width < 1 || height < 1) {
        std::fprintf(stderr, "make_frames: invalid size %s x %s\n", argv[2], argv[3]);
        return 2;
    }

    if (floats) {
        try {
            WritePositionFrame(argv[1], width, height, compression, seed);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "make_frames: %s\n", error.what());
            return 1;
        }
        return 0;
    }
    auto pixels = std::make_unique<Imf::Rgba[]>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    quorvel::bench::FillFrame(pixels.get(), width, height, seed);
    try {
        Imf::RgbaOutputFile file(argv[1], width, height, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                                 compression);
        // These strides count pixels, not bytes as the slices above do.
        file.setFrameBuffer(pixels.get(), 1, static_cast<std::size_t>(width));
        file.writePixels(height);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_frames: %s\n", error.what());
        return 1;
    }
    return 0;
}
