// Fixtures with parts, layers and views, written with the library's generic writers: any
// channels of any type, in one part or several.
#pragma once

#include <ImfPixelType.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::test {

// One channel: its name, how it is stored, its sampling, and its value at the file's pixel (x, y).
struct ChannelFixture {
    std::string name;
    Imf::PixelType type = Imf::HALF;
    std::function<double(int x, int y)> value;
    int sampling = 1;  // in x and y
};

// One part of a file: width × height pixels from (minX, minY).
struct PartFixture {
    std::string name;  // the part's name; a single-part file gets one only when it is set
    std::vector<ChannelFixture> channels;
    int width = 4;
    int height = 2;
    int minX = 0;
    int minY = 0;
    bool tiled = false;
    std::string view = {};                    // the part's view attribute, when set
    std::vector<std::string> multiView = {};  // the multiView attribute, when set
};

// Writes `parts` to `path`: a single-part file for one part, otherwise a multi-part file.
void WriteParts(const std::string& path, const std::vector<PartFixture>& parts);

// Channels NAME.R, NAME.G, NAME.B (R, G, B when `layer` is empty) of `type`, valued
// `scale` × (1, 2, 3) + x + 10 y.
std::vector<ChannelFixture> RgbChannels(const std::string& layer, Imf::PixelType type, double scale);

// The files the command-line tests use, written into `folder`:
//   parts.exr   part 0 "beauty" RGB half; part 1 "depth" Z float; part 2 "tiles" tiled diffuse.R/G/B
//   layers.exr  diffuse.R/G/B and specular.R/G/B, nothing unprefixed
//   depth.exr   Z float only
//   views.exr   multiView left, right: R, G, B (left) and right.R, right.G, right.B
//   float.exr   R, G, B float holding 1e6, 1e-8, 65520, 3.14159274 and more than half can hold
//   passes.exr  PassesFixture(): a beauty and the data passes baked beside it
//   normals.exr N.x, N.y, N.z half (NormalValue), lower-case
//   stereo.exr  StereoFixture(): parts that are views, the first of view left depth only
void WriteLayeredFixtures(const std::string& folder);

// The values of the passes: position P (float, PositionValue: 1000.25, -2000.75 and 123456.5
// + x + 8 y), normal N (half, NormalValue) and depth Z (float, DepthValue: 3.14159274 + x + 2 y).
std::function<double(int, int)> PositionValue(int axis);
std::function<double(int, int)> NormalValue(int axis);
double DepthValue(int x, int y);
// R, G, B half (RgbChannels scale 0.5), P.X/P.Y/P.Z float, N.X/N.Y/N.Z half, Z float; 4 x 2.
PartFixture PassesFixture();
// Parts 0 "depth_left" (view left, Z float), 1 "beauty_left" (view left, RGB scale 0.5),
// 2 "beauty_right" (view right, RGB scale 4); 4 x 2 each.
std::vector<PartFixture> StereoFixture();

}  // namespace quorvel::test
