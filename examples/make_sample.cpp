// Writes the bundled sample: a small ZIP-compressed RGBA half frame with smooth gradients, a
// little noise, negative and above-one values, the kind of data a render pass bakes out; 64 x 48
// pixels unless a size is given.
#include <ImfRgbaFile.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: make_sample OUTPUT.exr [WIDTH HEIGHT]\n");
        return 2;
    }
    const int kWidth = argc == 4 ? std::atoi(argv[2]) : 64;
    const int kHeight = argc == 4 ? std::atoi(argv[3]) : 48;
    if (kWidth < 2 || kHeight < 2 || kWidth > 16384 || kHeight > 16384) {
        std::fprintf(stderr, "make_sample: the size must be 2 to 16384 pixels each way\n");
        return 2;
    }
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(kWidth) * static_cast<std::size_t>(kHeight));
    std::uint32_t noise = 12345;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const float jitter = static_cast<float>(noise >> 24) / 2550.0f;
            const float u = static_cast<float>(x) / (kWidth - 1);
            const float v = static_cast<float>(y) / (kHeight - 1);
            Imf::Rgba& p = pixels[static_cast<std::size_t>(y) * kWidth + x];
            p.r = u * 2.0f - 0.5f + jitter;
            p.g = v + jitter;
            p.b = 0.5f + 0.5f * std::sin(6.2831853f * (u + v));
            p.a = 1.0f;
        }
    }
    try {
        Imf::RgbaOutputFile file(argv[1], kWidth, kHeight, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                                 Imf::ZIP_COMPRESSION);
        file.setFrameBuffer(pixels.data(), 1, kWidth);
        file.writePixels(kHeight);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_sample: %s\n", error.what());
        return 1;
    }
    return 0;
}
