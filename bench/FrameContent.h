// The content of the benchmark's frames: what a render pass bakes out, smooth shading with a few
// bright lights above 1.0, a little filter undershoot below 0, and per-pixel sampling noise. The
// noise matters: it is what makes EXR compression, the text's digits and the PNG's deflate work
// as hard as on real renders; a clean gradient would flatter every one of them.
#pragma once

#include <ImfRgba.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvel::bench {

// Fills width × height pixels, row-major, top row first. The same seed gives the same frame.
inline void FillFrame(Imf::Rgba* pixels, int width, int height, std::uint32_t seed) {
    struct Light {
        float x, y, radius, r, g, b;
    };
    // Positions and sizes in units of the frame's height, so both frame sizes show the same scene.
    const float shift = static_cast<float>(seed % 97) / 97.0f;
    const Light lights[] = {
        {0.30f + 0.2f * shift, 0.25f, 0.08f, 7.5f, 6.0f, 4.0f},
        {1.20f, 0.60f - 0.1f * shift, 0.20f, 1.5f, 2.2f, 3.0f},
        {0.90f, 0.85f, 0.05f, 3.0f, 1.0f, 0.4f},
    };
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} * 0xD1B54A32D192ED03ull);
    auto next = [&state] {  // xorshift64*: fast, and good enough to look like sampling noise
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
    };
    auto noise = [&next] {  // roughly normal, mean 0, deviation about 1
        const float sum = static_cast<float>(next() & 0xFFFF) + static_cast<float>(next() & 0xFFFF) +
                          static_cast<float>(next() & 0xFFFF);
        return (sum / 65535.0f - 1.5f) * 2.0f;
    };

    const float scale = 1.0f / static_cast<float>(height);
    for (int y = 0; y < height; ++y) {
        const float v = static_cast<float>(y) * scale;
        for (int x = 0; x < width; ++x) {
            const float u = static_cast<float>(x) * scale;
            // Sky-to-floor gradient with soft banding from the scene's geometry.
            float r = 0.18f + 0.30f * v + 0.05f * std::sin(9.0f * u + 4.0f * v);
            float g = 0.22f + 0.25f * v + 0.04f * std::sin(7.0f * u - 3.0f * v + shift);
            float b = 0.45f - 0.30f * v + 0.06f * std::cos(5.0f * u + 6.0f * v);
            for (const Light& light : lights) {
                const float dx = u - light.x;
                const float dy = v - light.y;
                const float falloff = std::exp(-(dx * dx + dy * dy) / (light.radius * light.radius));
                r += light.r * falloff;
                g += light.g * falloff;
                b += light.b * falloff;
            }
            // Sampling noise grows with brightness, as a path tracer's does; the slight offset
            // lets the darkest pixels dip below zero, as filtered renders do.
            const float grain = 0.03f;
            r = r * (1.0f + grain * noise()) - 0.004f;
            g = g * (1.0f + grain * noise()) - 0.004f;
            b = b * (1.0f + grain * noise()) - 0.004f;
            Imf::Rgba& pixel =
                pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
            pixel.r = r;
            pixel.g = g;
            pixel.b = b;
            pixel.a = 1.0f;
        }
    }
}

}  // namespace quorvel::bench
