// Which of an OpenEXR file's parts, layers, views and channels a conversion reads, and what a
// file holds of them: the selection made when the file is opened, and the listing of its parts.
#pragma once

#include "conversion/read/InputErrors.h"
#include "conversion/RgbaImage.h"

#include <ImathBox.h>
#include <ImfForward.h>

OPENEXR_IMF_INTERNAL_NAMESPACE_HEADER_ENTER
class RgbaInputFile;
OPENEXR_IMF_INTERNAL_NAMESPACE_HEADER_EXIT

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

class InputFile;

// What a conversion reads of a file. Left empty, it reads what it always has: the first part's
// unprefixed R, G and B through the library's RGBA reader, as half.
struct ChannelSelection {
    std::string part;                   // a part's index ("0", "2") or its name; empty: the first part, or the
                                        // first one of `view` in a file whose parts are views
    std::string layer;                  // read LAYER.R, LAYER.G, LAYER.B (and LAYER.A); empty: R, G, B
    std::string view;                   // a view of the multiView attribute, or of the parts' view attributes;
                                        // empty: the default (first) view
    std::vector<std::string> channels;  // three channels' full names, for r, g and b (a name may
                                        // repeat); empty: by the layer
    bool fullFloat = false;             // the channels as 32-bit floats: float channels as stored, half and
                                        // uint ones widened; luminance/chroma layers stay half

    bool IsDefault() const { return part.empty() && layer.empty() && view.empty() && channels.empty() && !fullFloat; }
};

// A file's part as a listing shows it.
struct ChannelInfo {
    std::string name;
    std::string type;  // "half", "float" or "uint"
    int xSampling = 1;
    int ySampling = 1;
};
struct PartInfo {
    int index = 0;
    std::string name;  // the part's name attribute; empty when it has none
    std::string type;  // "scanlineimage", "tiledimage", "deepscanline", "deeptile"
    std::string view;  // the part's view attribute; empty when it has none
    Imath::Box2i dataWindow;
    std::string compression;  // "none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"
    bool deep = false;        // deep data (a deep scan-line or deep tiled part)
    bool tiled = false;       // stored in tiles, with:
    int tileWidth = 0, tileHeight = 0;
    std::string levelMode;            // "one", "mipmap" or "ripmap"; empty for a scan-line part
    std::string roundingMode;         // "down" or "up"; empty for a scan-line part
    int xLevels = 1, yLevels = 1;     // resolution levels across and down (mipmap: the same)
    std::vector<std::string> views;   // the multiView attribute, the default view first
    std::vector<std::string> layers;  // the channels' layers, views left out
    std::vector<ChannelInfo> channels;
};

// Every part of `path`, in order. Throws InputReadError, as the loader would for the file.
std::vector<PartInfo> InspectParts(const char* path);

// The input of one conversion, opened for the selection: the library's RGBA reader for the
// chosen part, layer and view, or, under fullFloat, a reader of R, G and B as 32-bit floats.
// A part other than the first is copied, still compressed, into a file in memory of its own,
// which the RGBA reader then reads as it reads any file: its luminance/chroma, sampling and
// missing channels behave exactly as in a first part.
class SelectedInput {
public:
    // Every reader made reads `file`, which must outlive this object. With a default selection
    // only the RGBA reader is made, as the loader always did. Throws SelectionError for names the
    // file lacks, or what the library throws.
    SelectedInput(const InputFile& file, const ChannelSelection& selection, int threads);
    ~SelectedInput();
    SelectedInput(const SelectedInput&) = delete;
    SelectedInput& operator=(const SelectedInput&) = delete;

    Imath::Box2i DataWindow() const;

    // Whether the float read below reads the pixels, rather than Rgba().
    bool ReadsFloat() const;
    Imf::RgbaInputFile& Rgba();

    // The float read of the chosen part's R, G and B as 32-bit floats, 12 bytes a pixel, rows of
    // the data window's width (which the caller has checked). ReadFloatEdgeLines() reads the
    // first and last scan lines into a row of its own, so that a file that lacks them fails
    // before the whole image is allocated; SetFloatRows() makes `rgb` (the data window's rows,
    // top to bottom) the destination of ReadFloatRows(), which reads rows [first, end) of the
    // data window there. The reads are made one at a time. Each throws what the library throws.
    void ReadFloatEdgeLines();
    void SetFloatRows(float* rgb);
    void ReadFloatRows(std::int32_t first, std::int32_t end);

    // Counts the samples of the channels narrowed to half that are infinite, in `rows` pixels of
    // an RGBA read; Warnings() then says how many.
    void CountInfinite(const Imf::Rgba* pixels, std::size_t count);

    // What a person should know about the chosen channels: for instance that there is none of
    // R, G and B, so that the outputs would be all zeros, or that floats were narrowed to half;
    // in the command line's words, or the dialog's (which has no options to suggest).
    std::vector<std::string> Warnings(bool commandLine = true) const;

private:
    struct State;
    std::unique_ptr<State> m;
};

}  // namespace quorvel
