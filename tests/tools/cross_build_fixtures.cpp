// cross_build_fixtures: writes the OpenEXR files on which the Linux and the Windows build must agree,
// and compares two check images pixel by pixel.
//
//   cross_build_fixtures write DIR          one .exr per case, named after it
//   cross_build_fixtures same-pixels A B    exit 0 when both PNGs decode to the same pixels
//   cross_build_fixtures gradient FILE W H  a smooth W x H frame, for a run that takes a while
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <exception>
#include <random>
#include <string>

namespace {

using quorvel::test::ExrFixture;
using quorvel::test::HalfFromBits;

// Every half pattern is as likely as any other: NaNs, infinities, subnormals and both zeros
// come up in every fixture of a few hundred pixels.
ExrFixture AnyBits(int width, int height, std::uint32_t seed) {
    std::mt19937 random(seed);
    return ExrFixture::Generated(width, height, [&](int, int) {
        auto sample = [&] { return HalfFromBits(static_cast<std::uint16_t>(random())); };
        const half r = sample(), g = sample(), b = sample();
        return Imf::Rgba(r, g, b, sample());
    });
}

// A smooth render-like frame: gradients with values below zero and above one.
ExrFixture Gradient(int width, int height) {
    return ExrFixture::Generated(width, height, [&](int x, int y) {
        const float u = static_cast<float>(x) / static_cast<float>(width);
        const float v = static_cast<float>(y) / static_cast<float>(height);
        return Imf::Rgba(u * 3.0f - 1.0f, v * v * 8.0f, 0.5f - u * v, 1.0f);
    });
}

struct Case {
    const char* name;
    ExrFixture fixture;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    auto add = [&cases](const char* name, ExrFixture fixture, Imf::Compression compression) {
        fixture.compression = compression;
        cases.push_back({name, std::move(fixture)});
    };
    add("one-pixel", AnyBits(1, 1, 1), Imf::NO_COMPRESSION);
    add("two-by-one", AnyBits(2, 1, 2), Imf::RLE_COMPRESSION);
    add("seven-by-three", AnyBits(7, 3, 3), Imf::ZIPS_COMPRESSION);
    add("any-bits-zip", AnyBits(113, 157, 4), Imf::ZIP_COMPRESSION);
    add("any-bits-piz", AnyBits(61, 37, 5), Imf::PIZ_COMPRESSION);
    add("gradient-pxr24", Gradient(113, 157), Imf::PXR24_COMPRESSION);
    add("gradient-b44", Gradient(67, 45), Imf::B44_COMPRESSION);
    add("gradient-b44a", Gradient(67, 45), Imf::B44A_COMPRESSION);
    add("gradient-dwaa", Gradient(131, 71), Imf::DWAA_COMPRESSION);
    add("gradient-dwab", Gradient(131, 301), Imf::DWAB_COMPRESSION);

    ExrFixture shifted = Gradient(29, 17);
    shifted.minX = -7;
    shifted.minY = -11;
    add("negative-origin", std::move(shifted), Imf::ZIP_COMPRESSION);

    ExrFixture rgbOnly = AnyBits(19, 23, 6);
    rgbOnly.channels = Imf::WRITE_RGB;
    add("rgb-only", std::move(rgbOnly), Imf::PIZ_COMPRESSION);

    ExrFixture tiled = Gradient(37, 41);
    tiled.tiled = true;
    tiled.levels = Imf::MIPMAP_LEVELS;
    add("tiled-mipmap", std::move(tiled), Imf::ZIP_COMPRESSION);

    // One sample value everywhere: every channel's minimum is its maximum.
    add("flat", ExrFixture::Generated(5, 4, [](int, int) { return Imf::Rgba(0.25f, 0.25f, 0.25f, 1); }),
        Imf::NO_COMPRESSION);
    return cases;
}

int Write(const std::string& dir) {
    for (const Case& c : Cases()) quorvel::test::WriteExr(dir + "/" + c.name + ".exr", c.fixture);
    return 0;
}

int SamePixels(const std::string& a, const std::string& b) {
    const quorvel::test::DecodedPng first = quorvel::test::DecodePng(a);
    const quorvel::test::DecodedPng second = quorvel::test::DecodePng(b);
    if (first.width != second.width || first.height != second.height) {
        std::fprintf(stderr, "cross_build_fixtures: %s is %ux%u, %s is %ux%u\n", a.c_str(), first.width, first.height,
                     b.c_str(), second.width, second.height);
        return 1;
    }
    for (std::size_t i = 0; i < first.rgb.size(); ++i) {
        if (first.rgb[i] != second.rgb[i]) {
            const std::size_t pixel = i / 3;
            std::fprintf(stderr, "cross_build_fixtures: %s and %s differ at pixel (%zu, %zu)\n", a.c_str(), b.c_str(),
                         pixel % first.width, pixel / first.width);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "write" && argc == 3) return Write(argv[2]);
        if (command == "same-pixels" && argc == 4) return SamePixels(argv[2], argv[3]);
        if (command == "gradient" && argc == 5) {
            ExrFixture frame = Gradient(std::stoi(argv[3]), std::stoi(argv[4]));
            frame.compression = Imf::ZIP_COMPRESSION;
            quorvel::test::WriteExr(argv[2], frame);
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cross_build_fixtures: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: cross_build_fixtures write DIR | same-pixels A.png B.png | gradient FILE WIDTH HEIGHT\n");
    return 2;
}
