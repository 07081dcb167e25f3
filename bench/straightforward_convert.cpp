// straightforward_convert: the plain way to write the three outputs, the yardstick that the
// converter's speed is quoted against. It loads with the project's own loader and then does what
// the obvious code does: "%f" through sprintf into a buffer and one stream write per line, three
// 4-byte stream writes per pixel, a 4-byte-per-pixel raster filled one pixel at a time, and
// libpng with its default settings. Nothing here is slowed down on purpose; it writes the same
// bytes as quorvel-convert (the PNG's pixels, not its compressed bytes, are the same).
//
//   straightforward_convert INPUT.exr [BASE]
// writes BASE_txt.txt, BASE_bin.bytes and BASE_checkimage.png; BASE defaults to INPUT without
// its last four characters, as quorvel-convert names its outputs.
#include "os/DebugOutput.h"
#include "conversion/read/ExrLoader.h"
#include "conversion/RgbaImage.h"

#include <png.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace {

void WriteText(const quorvel::RgbaImage& image, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    char line[1024];
    int length = std::sprintf(line, "%i;%i\r\n", image.width, image.height);
    out.write(line, length);
    for (std::size_t i = 0; i < image.PixelCount(); ++i) {
        const Imf::Rgba& p = image.pixels[i];
        length = std::sprintf(line, "%f;%f;%f\r\n", static_cast<double>(static_cast<float>(p.r)),
                              static_cast<double>(static_cast<float>(p.g)),
                              static_cast<double>(static_cast<float>(p.b)));
        out.write(line, length);
    }
}

void WriteBinary(const quorvel::RgbaImage& image, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&image.width), 4);
    out.write(reinterpret_cast<const char*>(&image.height), 4);
    for (std::size_t i = 0; i < image.PixelCount(); ++i) {
        const Imf::Rgba& p = image.pixels[i];
        const float r = p.r, g = p.g, b = p.b;
        out.write(reinterpret_cast<const char*>(&r), 4);
        out.write(reinterpret_cast<const char*>(&g), 4);
        out.write(reinterpret_cast<const char*>(&b), 4);
    }
}

std::uint8_t Stretch(float v, float min, float max) {
    const float d = (v - min) / (max - min) * 255.0f;
    if (std::isnan(d)) return 0;
    return static_cast<std::uint8_t>(d);
}

void WriteCheckImage(const quorvel::RgbaImage& image, const std::string& path) {
    float min[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float max[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (std::size_t i = 0; i < image.PixelCount(); ++i) {
        const Imf::Rgba& p = image.pixels[i];
        const float v[3] = {p.r, p.g, p.b};
        for (int c = 0; c < 3; ++c) {
            if (v[c] > max[c]) max[c] = v[c];
            if (v[c] < min[c]) min[c] = v[c];
        }
    }

    // A bitmap of 32 bits per pixel, set one pixel at a time: red, green, blue and an unused byte.
    std::vector<std::uint8_t> raster(image.PixelCount() * 4);
    for (std::size_t i = 0; i < image.PixelCount(); ++i) {
        const Imf::Rgba& p = image.pixels[i];
        raster[4 * i + 0] = Stretch(p.r, min[0], max[0]);
        raster[4 * i + 1] = Stretch(p.g, min[1], max[1]);
        raster[4 * i + 2] = Stretch(p.b, min[2], max[2]);
        raster[4 * i + 3] = 0;
    }

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_set_filler(png, 0, PNG_FILLER_AFTER);  // the raster's fourth byte is not stored
        const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
        for (std::int32_t y = 0; y < image.height; ++y)
            png_write_row(png, raster.data() + static_cast<std::size_t>(y) * stride);
        png_write_end(png, info);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: straightforward_convert INPUT.exr [BASE]\n");
        return 2;
    }
    const std::string input = argv[1];
    const std::string base = argc == 3 ? argv[2] : input.substr(0, input.size() < 4 ? 0 : input.size() - 4);
    quorvel::RgbaImage image;
    std::int32_t width = 0, height = 0;
    quorvel::NullDebugOutput debug;
    try {
        quorvel::ReadRgbaImage(input.c_str(), image, width, height, debug);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "straightforward_convert: %s\n", error.what());
        return 1;
    }
    WriteText(image, base + "_txt.txt");
    WriteBinary(image, base + "_bin.bytes");
    WriteCheckImage(image, base + "_checkimage.png");
    return 0;
}
