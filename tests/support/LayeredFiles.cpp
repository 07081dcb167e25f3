/*
 * Builds small OpenEXR files whose pixel values are computed from coordinates, so a test can work
 * out the expected value of a sample without storing it. Each part is described by a PartFixture;
 * HeaderOf turns it into a header and SamplesOf into sample planes with a frame buffer over them.
 * WriteParts joins the two and picks a single-part or multi-part, scan-line or tiled writer.
 * WriteLayeredFixtures composes the named files from the channel and value functions, which tests
 * can also call for the values they expect.
 */
#include "tests/support/LayeredFiles.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfMultiView.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfStandardAttributes.h>
#include <ImfTiledOutputFile.h>
#include <ImfTiledOutputPart.h>
#include <half.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace quorvel::test {

namespace {

// Windows are inclusive at both ends, hence the - 1: width 9 from minX -2 ends at 6.
Imf::Header HeaderOf(const PartFixture& part, bool multiPart) {
    const Imath::Box2i window(Imath::V2i(part.minX, part.minY),
                              Imath::V2i(part.minX + part.width - 1, part.minY + part.height - 1));
    // Every part of a file must share its display window.
    const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(15, 15));
    Imf::Header header(display, window, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
    for (const ChannelFixture& channel : part.channels)
        header.channels().insert(channel.name, Imf::Channel(channel.type, channel.sampling, channel.sampling));
    // A 9 x 9 part gets 2 x 2 tiles of this size, the last column and row being one pixel wide or
    // high.
    if (part.tiled) header.setTileDescription(Imf::TileDescription(8, 8, Imf::ONE_LEVEL));
    // A multi-part file needs a name and a type in each header, so there the name is written even
    // when empty.
    if (multiPart || !part.name.empty()) header.setName(part.name);
    if (multiPart) header.setType(part.tiled ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    if (!part.view.empty()) header.setView(part.view);
    if (!part.multiView.empty()) Imf::addMultiView(header, part.multiView);
    return header;
}

// Every channel's samples, 4 bytes each (a half in the first two), and the frame buffer over them.
struct Samples {
    // The slices in `buffer` point into these planes. Growing the outer vector moves the inner
    // ones but leaves their storage where it is, so slices inserted earlier stay valid.
    std::vector<std::vector<std::uint32_t>> planes;
    Imf::FrameBuffer buffer;
};

// The frame buffer holds raw pointers, so the caller must keep the result alive until the pixels
// are written.
std::unique_ptr<Samples> SamplesOf(const PartFixture& part) {
    auto samples = std::make_unique<Samples>();
    for (const ChannelFixture& channel : part.channels) {
        // The part's minX, minY, width and height must be multiples of the sampling; otherwise the
        // divisions below drop samples the library expects.
        const int s = channel.sampling;
        // The samples lie at the coordinates divisible by the sampling; the window starts at one.
        const int width = part.width / s, height = part.height / s;
        std::vector<std::uint32_t>& plane = samples->planes.emplace_back(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // The value function gets file coordinates, not plane indices: with minX -2 the
                // first column is asked for x = -2.
                const double v = channel.value(part.minX + x * s, part.minY + y * s);
                std::uint32_t& out = plane[static_cast<std::size_t>(y) * width + x];
                if (channel.type == Imf::HALF) {
                    // Only the first two bytes of the slot are set, which is where the library
                    // reads a half; the 4-byte stride skips the rest.
                    const std::uint16_t bits = half(static_cast<float>(v)).bits();
                    std::memcpy(&out, &bits, sizeof bits);
                } else if (channel.type == Imf::FLOAT) {
                    const float f = static_cast<float>(v);
                    std::memcpy(&out, &f, sizeof f);
                } else {
                    // For UINT channels the value must lie from 0 to below 2^32, since converting
                    // other doubles is undefined.
                    out = static_cast<std::uint32_t>(v);
                }
            }
        // The frame buffer's origin is the file's pixel (0, 0).
        const std::intptr_t origin = reinterpret_cast<std::intptr_t>(plane.data()) -
                                     (std::intptr_t{part.minX} / s + std::intptr_t{part.minY} / s * width) * 4;
        samples->buffer.insert(channel.name, Imf::Slice(channel.type, reinterpret_cast<char*>(origin), 4,
                                                        4 * static_cast<std::size_t>(width), s, s));
    }
    return samples;
}

// Tile ranges are inclusive, and the last two arguments choose level 0, the sole level under
// ONE_LEVEL. A template, because the file and part writers share these calls but no type used
// here.
template <typename Tiled>
void WriteAllTiles(Tiled& file) {
    file.writeTiles(0, file.numXTiles(0) - 1, 0, file.numYTiles(0) - 1, 0, 0);
}

}  // namespace

void WriteParts(const std::string& path, const std::vector<PartFixture>& parts) {
    if (parts.size() == 1) {
        const PartFixture& part = parts[0];
        const auto samples = SamplesOf(part);
        if (part.tiled) {
            Imf::TiledOutputFile file(path.c_str(), HeaderOf(part, false));
            file.setFrameBuffer(samples->buffer);
            WriteAllTiles(file);
        } else {
            Imf::OutputFile file(path.c_str(), HeaderOf(part, false));
            file.setFrameBuffer(samples->buffer);
            file.writePixels(part.height);
        }
        return;
    }
    // All headers must be ready before the file is opened, since the constructor takes them
    // together; the pixels then follow part by part.
    std::vector<Imf::Header> headers;
    for (const PartFixture& part : parts) headers.push_back(HeaderOf(part, true));
    Imf::MultiPartOutputFile file(path.c_str(), headers.data(), static_cast<int>(headers.size()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto samples = SamplesOf(parts[i]);
        if (parts[i].tiled) {
            Imf::TiledOutputPart out(file, static_cast<int>(i));
            out.setFrameBuffer(samples->buffer);
            WriteAllTiles(out);
        } else {
            Imf::OutputPart out(file, static_cast<int>(i));
            out.setFrameBuffer(samples->buffer);
            out.writePixels(parts[i].height);
        }
    }
}

// Example: layer "diffuse", scale 0.25, channel G at (1, 1) gives 0.25 * 2 + 1 + 10 = 11.5. The
// lambda copies scale and c because it outlives this call.
std::vector<ChannelFixture> RgbChannels(const std::string& layer, Imf::PixelType type, double scale) {
    const std::string prefix = layer.empty() ? "" : layer + ".";
    std::vector<ChannelFixture> channels;
    const char* names[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
        channels.push_back(
            {prefix + names[c], type, [scale, c](int x, int y) { return scale * (c + 1) + x + 10 * y; }});
    return channels;
}

void WriteLayeredFixtures(const std::string& folder) {
    auto depth = [](int x, int y) { return 1000.0 + x + y; };
    PartFixture beauty{"beauty", RgbChannels("", Imf::HALF, 0.5)};
    PartFixture depthPart{"depth", {{"Z", Imf::FLOAT, depth}}};
    // The data window runs from (-2, 3) to (6, 11), so it starts left of the display window and
    // needs partial tiles.
    PartFixture tiles{"tiles", RgbChannels("diffuse", Imf::HALF, 0.25), 9, 9, -2, 3, true};
    WriteParts(folder + "/parts.exr", {beauty, depthPart, tiles});

    PartFixture layers{"", RgbChannels("diffuse", Imf::HALF, 0.5)};
    for (ChannelFixture& channel : RgbChannels("specular", Imf::HALF, 0.125)) layers.channels.push_back(channel);
    WriteParts(folder + "/layers.exr", {layers});

    WriteParts(folder + "/depth.exr", {PartFixture{"", {{"Z", Imf::FLOAT, depth}}}});

    PartFixture views{"", RgbChannels("", Imf::HALF, 0.5)};
    // The first name in multiView is the default view, whose channels carry no prefix, so plain R,
    // G, B are the left eye. The scales tell the views apart: R at (0, 0) is 0.5 left and 4 right.
    for (ChannelFixture& channel : RgbChannels("right", Imf::HALF, 4.0)) views.channels.push_back(channel);
    views.multiView = {"left", "right"};
    WriteParts(folder + "/views.exr", {views});

    // Row 0: values half cannot hold; row 1: values it can.
    const double values[2][4] = {{1e6, 1e-8, 65520, 3.14159274}, {0.5, -2, 0, 65504}};
    std::vector<ChannelFixture> floats;
    const char* names[] = {"R", "G", "B"};
    // Channel c reads the row shifted by c and scaled by c + 1: at (0, 0) R is 1e6, G 2e-8 and B 3
    // * 65520 = 196560. `values` is captured by reference, so the file must be written before this
    // function returns, and y must stay below 2.
    for (int c = 0; c < 3; ++c)
        floats.push_back(
            {names[c], Imf::FLOAT, [&values, c](int x, int y) { return values[y][(x + c) % 4] * (c + 1); }});
    WriteParts(folder + "/float.exr", {PartFixture{"", floats}});

    WriteParts(folder + "/passes.exr", {PassesFixture()});
    WriteParts(folder + "/normals.exr", {PartFixture{"",
                                                     {{"N.x", Imf::HALF, NormalValue(0)},
                                                      {"N.y", Imf::HALF, NormalValue(1)},
                                                      {"N.z", Imf::HALF, NormalValue(2)}}}});
    WriteParts(folder + "/stereo.exr", StereoFixture());
}

// `axis` must be 0, 1 or 2; the chosen base is copied into the lambda because the array ends with
// this call.
std::function<double(int, int)> PositionValue(int axis) {
    // Floats half cannot hold exactly: 1000.25 narrows to 1000, 123456.5 to infinity.
    const double bases[] = {1000.25, -2000.75, 123456.5};
    return [base = bases[axis]](int x, int y) { return base + x + 8 * y; };
}

// In a 4 x 2 part the values are small multiples of 1/16, which half stores exactly: axis 1 at (2,
// 1) gives 0.25 - 0.125 + 0.5 = 0.625.
std::function<double(int, int)> NormalValue(int axis) {
    return [axis](int x, int y) { return (axis + 1) * 0.125 - 0.0625 * x + 0.5 * y; };
}

// Needs float precision: half would turn the 3.14159274 at (0, 0) into 3.140625.
double DepthValue(int x, int y) { return 3.14159274 + x + 2 * y; }

PartFixture PassesFixture() {
    PartFixture part{"", RgbChannels("", Imf::HALF, 0.5)};
    const char* axes[] = {"X", "Y", "Z"};
    for (int c = 0; c < 3; ++c) part.channels.push_back({std::string("P.") + axes[c], Imf::FLOAT, PositionValue(c)});
    for (int c = 0; c < 3; ++c) part.channels.push_back({std::string("N.") + axes[c], Imf::HALF, NormalValue(c)});
    part.channels.push_back({"Z", Imf::FLOAT, DepthValue});
    return part;
}

// The parts need distinct names within one file, so the view is part of each name as well as its
// own attribute.
std::vector<PartFixture> StereoFixture() {
    PartFixture depthLeft{"depth_left", {{"Z", Imf::FLOAT, DepthValue}}};
    depthLeft.view = "left";
    PartFixture left{"beauty_left", RgbChannels("", Imf::HALF, 0.5)};
    left.view = "left";
    PartFixture right{"beauty_right", RgbChannels("", Imf::HALF, 4.0)};
    right.view = "right";
    return {depthLeft, left, right};
}

}  // namespace quorvel::test
