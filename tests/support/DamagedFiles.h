// Damaged OpenEXR files, made with the library's own writer and then broken on purpose the way
// files break in the wild: cut short, overwritten, renamed, or with a header that claims more
// than the file holds.
#pragma once

#include "conversion/ConversionRun.h"
#include "tests/support/TestSupport.h"

#include <ImfCompression.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test {

// The bytes of `fixture` as WriteExr writes them.
std::string ExrBytes(const ExrFixture& fixture);

// The offset of the byte after the first header's terminating zero; throws if there is none.
std::size_t HeaderEnd(const std::string& file);

// The offset of attribute `name`'s value in the first header; throws if it is not there.
std::size_t AttributeValueOffset(const std::string& file, const std::string& name);

// The header of `file` alone, with its data window replaced, followed by `padding` zero bytes
// (room for an empty chunk table, so that the library gets as far as the pixels).
std::string WithDataWindow(const std::string& file, std::int32_t minX, std::int32_t minY, std::int32_t maxX,
                           std::int32_t maxY, std::size_t padding);

// The header of `file` with one more attribute of `type` whose size field claims `claimed`
// bytes, of which only `present` follow before the file ends.
std::string WithOverlongAttribute(const std::string& file, const std::string& type, std::int32_t claimed,
                                  const std::string& present);

// A deep scan-line file of width x height pixels, stored with `compression`: channels R, G, B, A
// (half) and Z (float), one to three samples a pixel, made with the library's deep writer.
std::string DeepExrBytes(int width, int height, Imf::Compression compression);

// `file` with its first header's channel list claiming one byte less than it holds. OpenEXR's C
// core reads the list by its claimed length and takes the list's last byte, a zero, for the end
// of the header (and the attributes it then lacks for their defaults: 64 x 64 pixels, ZIP); its
// C++ reader reads the list by its contents and goes on to the header's real attributes.
std::string WithShortChannelList(const std::string& file);

// One damaged input and what a run on it must say.
struct DamagedFile {
    std::string name;  // a file name ending in .exr
    std::string bytes;
    ConversionReport::Outcome outcome;  // InputUnreadable or OutOfMemory
    std::string reason;                 // words the message must contain besides the file's name
};

// Every kind of damage the loader must refuse quickly, in little memory, writing nothing.
std::vector<DamagedFile> MakeDamagedFiles();

}  // namespace quorvel::test
