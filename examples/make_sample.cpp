// Writes the bundled sample: a small ZIP-compressed RGBA half frame with smooth gradients, a
// little noise, negative and above-one values, the kind of data a render pass bakes out.
#include <ImfRgbaFile.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUTPUT.exr\n");
        return 2;
    }
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    std::vector<Imf::Rgba> pixels(kWidth * kHeight);
    std::uint32_t noise = 12345;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const float jitter = static_cast<float>(noise >> 24) / 2550.0f;
            const float u = static_cast<float>(x) / (kWidth - 1);
            const float v = static_cast<float>(y) / (kHeight - 1);
            Imf::Rgba& p = pixels[y * kWidth + x];
            p.r = u * 2.0f - 0.5f + jitter;
            p.g = v + jitter;
            p.b = 0.5f + 0.5f * std::sin(6.2831853f * (u + v));
            p.a = 1.0f;
        }
    }
    try {
        Imf::RgbaOutputFile file(argv[1], kWidth, kHeight, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1,
                                 Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
        file.setFrameBuffer(pixels.data(), 1, kWidth);
        file.writePixels(kHeight);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_sample: %s\n", error.what());
        return 1;
    }
    return 0;
}
