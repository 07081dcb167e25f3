#include "conversion/read/ExrChannels.h"

#include "conversion/read/ExrHeaderCheck.h"
#include "conversion/read/ExrInputStream.h"
#include "conversion/HalfTables.h"
#include "os/InputFile.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfCompositeDeepScanLine.h>
#include <ImfDeepScanLineInputPart.h>
#include <ImfConvert.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiView.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfStandardAttributes.h>
#include <ImfStdIO.h>
#include <ImfTiledInputPart.h>
#include <ImfTiledOutputFile.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <set>

namespace quorvel {

namespace {

// A file written into memory, and read back from there.
class MemoryOStream final : public Imf::OStream {
public:
    explicit MemoryOStream(const char* name) : Imf::OStream(name) {}
    void write(const char c[], int n) override {
        const auto count = static_cast<std::size_t>(n);
        if (m_position + count > m_bytes.size()) m_bytes.resize(m_position + count);
        std::memcpy(m_bytes.data() + m_position, c, count);
        m_position += count;
    }
    std::uint64_t tellp() override { return m_position; }
    void seekp(std::uint64_t position) override { m_position = static_cast<std::size_t>(position); }
    std::string Take() { return std::move(m_bytes); }

private:
    std::string m_bytes;
    std::size_t m_position = 0;
};

class MemoryIStream final : public Imf::IStream {
public:
    MemoryIStream(const char* name, std::string bytes) : Imf::IStream(name), m_bytes(std::move(bytes)) {}
    bool isMemoryMapped() const override { return true; }
    bool read(char c[], int n) override {
        std::memcpy(c, Take(n), static_cast<std::size_t>(n));
        return m_position < m_bytes.size();
    }
    char* readMemoryMapped(int n) override { return Take(n); }
    std::uint64_t tellg() override { return m_position; }
    void seekg(std::uint64_t position) override { m_position = static_cast<std::size_t>(position); }

private:
    char* Take(int n) {
        const auto count = static_cast<std::size_t>(n);
        if (n < 0 || m_position > m_bytes.size() || count > m_bytes.size() - m_position)
            throw IEX_NAMESPACE::InputExc("Unexpected end of file.");
        char* start = m_bytes.data() + m_position;
        m_position += count;
        return start;
    }
    std::string m_bytes;
    std::size_t m_position = 0;
};

const char* TypeName(Imf::PixelType type) {
    switch (type) {
    case Imf::HALF: return "half";
    case Imf::FLOAT: return "float";
    case Imf::UINT: return "uint";
    default: return "unknown";
    }
}

std::string PartTypeOf(const Imf::Header& header) {
    if (header.hasType()) return header.type();
    return header.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE;
}

// The layers of a channel list, the part of each name before its last dot, with a view's name
// taken off the end ("diffuse.right.R" is layer "diffuse" in view "right").
std::vector<std::string> LayersOf(const Imf::ChannelList& channels, const Imf::StringVector& views) {
    std::set<std::string> layers;
    for (auto channel = channels.begin(); channel != channels.end(); ++channel) {
        const std::string name = channel.name();
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string layer = name.substr(0, dot);
        const std::size_t inner = layer.rfind('.');
        const std::string last = inner == std::string::npos ? layer : layer.substr(inner + 1);
        if (std::find(views.begin(), views.end(), last) != views.end())
            layer = inner == std::string::npos ? std::string() : layer.substr(0, inner);
        if (!layer.empty()) layers.insert(layer);
    }
    return {layers.begin(), layers.end()};
}

const char* CompressionName(Imf::Compression compression) {
    switch (compression) {
    case Imf::NO_COMPRESSION: return "none";
    case Imf::RLE_COMPRESSION: return "rle";
    case Imf::ZIPS_COMPRESSION: return "zips";
    case Imf::ZIP_COMPRESSION: return "zip";
    case Imf::PIZ_COMPRESSION: return "piz";
    case Imf::PXR24_COMPRESSION: return "pxr24";
    case Imf::B44_COMPRESSION: return "b44";
    case Imf::B44A_COMPRESSION: return "b44a";
    case Imf::DWAA_COMPRESSION: return "dwaa";
    case Imf::DWAB_COMPRESSION: return "dwab";
    default: return "unknown";
    }
}

// The levels of a tiled part along a side of `size` pixels, as the library counts them.
int LevelsAlong(long long size, Imf::LevelRoundingMode rounding) {
    int levels = 1;
    for (long long side = size; side > 1; ++levels) side = rounding == Imf::ROUND_UP ? (side + 1) / 2 : side / 2;
    return levels;
}

PartInfo DescribePart(const Imf::Header& header, int index) {
    PartInfo part;
    part.index = index;
    if (header.hasName()) part.name = header.name();
    part.type = PartTypeOf(header);
    if (header.hasView()) part.view = header.view();
    part.dataWindow = header.dataWindow();
    part.compression = CompressionName(header.compression());
    part.deep = Imf::isDeepData(part.type);
    if (header.hasTileDescription()) {
        const Imf::TileDescription& tiles = header.tileDescription();
        part.tiled = true;
        part.tileWidth = static_cast<int>(tiles.xSize);
        part.tileHeight = static_cast<int>(tiles.ySize);
        part.roundingMode = tiles.roundingMode == Imf::ROUND_UP ? "up" : "down";
        const long long width = static_cast<long long>(part.dataWindow.max.x) - part.dataWindow.min.x + 1;
        const long long height = static_cast<long long>(part.dataWindow.max.y) - part.dataWindow.min.y + 1;
        switch (tiles.mode) {
        case Imf::MIPMAP_LEVELS:
            part.levelMode = "mipmap";
            part.xLevels = part.yLevels = LevelsAlong(std::max(width, height), tiles.roundingMode);
            break;
        case Imf::RIPMAP_LEVELS:
            part.levelMode = "ripmap";
            part.xLevels = LevelsAlong(width, tiles.roundingMode);
            part.yLevels = LevelsAlong(height, tiles.roundingMode);
            break;
        default: part.levelMode = "one"; break;
        }
    }
    if (Imf::hasMultiView(header)) part.views = Imf::multiView(header);
    part.layers = LayersOf(header.channels(), part.views);
    for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel)
        part.channels.push_back({channel.name(), TypeName(channel.channel().type), channel.channel().xSampling,
                                 channel.channel().ySampling});
    return part;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// "0 "beauty", 1 "depth"": the parts by index, and name where they have one.
std::string PartList(Imf::MultiPartInputFile& file) {
    std::vector<std::string> parts;
    for (int i = 0; i < file.parts(); ++i) {
        const Imf::Header& header = file.header(i);
        parts.push_back(std::to_string(i) + (header.hasName() ? " " + Quoted(header.name()) : ""));
    }
    return Joined(parts);
}

// Every view the file names: its parts' view attributes, then each part's multiView.
std::vector<std::string> ViewsOf(Imf::MultiPartInputFile& file) {
    std::vector<std::string> views;
    auto add = [&views](const std::string& view) {
        if (std::find(views.begin(), views.end(), view) == views.end()) views.push_back(view);
    };
    for (int i = 0; i < file.parts(); ++i)
        if (file.header(i).hasView()) add(file.header(i).view());
    for (int i = 0; i < file.parts(); ++i)
        if (Imf::hasMultiView(file.header(i)))
            for (const std::string& view : Imf::multiView(file.header(i))) add(view);
    return views;
}

// Whether a layer's channels, under `prefix`, are a position or normal: X, Y and Z, all three
// in one case; the names for r, g and b then.
bool IsXyzLayer(const Imf::ChannelList& channels, const std::string& prefix, std::string names[3]) {
    for (const char* axes : {"XYZ", "xyz"}) {
        bool all = true;
        for (int c = 0; c < 3; ++c) all = all && channels.findChannel(prefix + axes[c]) != nullptr;
        if (!all) continue;
        if (names)
            for (int c = 0; c < 3; ++c) names[c] = prefix + axes[c];
        return true;
    }
    return false;
}

// Whether a part that is a view holds what a selection asks for: the channels named, or R, G, B
// or luminance, unprefixed or of the layer, or the layer's X, Y and Z.
bool PartHolds(const Imf::Header& header, const ChannelSelection& selection) {
    const Imf::ChannelList& channels = header.channels();
    if (!selection.channels.empty()) {
        for (const std::string& name : selection.channels)
            if (!channels.findChannel(name)) return false;
        return true;
    }
    const std::string prefix = selection.layer.empty() ? "" : selection.layer + ".";
    for (const char* name : {"R", "G", "B", "Y"})
        if (channels.findChannel(prefix + name)) return true;
    return !prefix.empty() && IsXyzLayer(channels, prefix, nullptr);
}

std::string ChannelNames(const Imf::ChannelList& channels) {
    std::vector<std::string> names;
    for (auto channel = channels.begin(); channel != channels.end(); ++channel) names.emplace_back(channel.name());
    return names.empty() ? "no channels" : "channels: " + Joined(names);
}

int ChoosePart(Imf::MultiPartInputFile& file, const ChannelSelection& selection, const char* path) {
    const std::string& part = selection.part;
    if (!part.empty()) {
        const bool digits = part.size() <= 9 && part.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            const int index = std::stoi(part);
            if (index < file.parts()) return index;
        }
        for (int i = 0; i < file.parts(); ++i)
            if (file.header(i).hasName() && file.header(i).name() == part) return i;
        throw SelectionError(Quoted(path) + " has no part " + (digits ? part : Quoted(part)) +
                             "; parts: " + PartList(file));
    }
    // A file whose parts are views: the part of the view asked for that holds what is asked.
    if (!selection.view.empty()) {
        std::vector<int> ofView;
        for (int i = 0; i < file.parts(); ++i)
            if (file.header(i).hasView() && file.header(i).view() == selection.view) ofView.push_back(i);
        for (int i : ofView)
            if (PartHolds(file.header(i), selection)) return i;
        if (!ofView.empty()) {
            std::string asked = !selection.channels.empty() ? "channels " + Joined(selection.channels)
                                : !selection.layer.empty()  ? "layer " + Quoted(selection.layer)
                                                            : "R, G, B, X, Y or Z";
            std::string parts;
            for (int i = 0; i < file.parts(); ++i) {
                const Imf::Header& header = file.header(i);
                parts += (parts.empty() ? "" : "; ") + std::to_string(i) +
                         (header.hasName() ? " " + Quoted(header.name()) : "") + " (view " +
                         (header.hasView() ? Quoted(header.view()) : "none") + ", " + ChannelNames(header.channels()) +
                         ")";
            }
            throw SelectionError(Quoted(path) + " has no part of view " + Quoted(selection.view) + " that holds " +
                                 asked + "; parts: " + parts);
        }
    }
    return 0;
}

// What RGBA's reader takes as its layer name for the layer and view asked of this part, and the
// prefix it then puts before R, G and B: LAYER.VIEW, with the default view's channels unprefixed.
std::string RgbaLayerName(Imf::MultiPartInputFile& file, int index, const ChannelSelection& selection,
                          const char* path) {
    const Imf::Header& header = file.header(index);
    std::string viewPart;
    if (!selection.view.empty()) {
        const bool partIsView = header.hasView() && header.view() == selection.view;
        if (!partIsView) {
            const std::vector<std::string> views = ViewsOf(file);
            const Imf::StringVector own = Imf::hasMultiView(header) ? Imf::multiView(header) : Imf::StringVector();
            const auto found = std::find(own.begin(), own.end(), selection.view);
            if (found == own.end()) {
                // Named by index, the part's own views count; otherwise the file's.
                std::vector<std::string> partViews(own.begin(), own.end());
                if (header.hasView() && partViews.empty()) partViews.push_back(header.view());
                const std::vector<std::string>& listed = selection.part.empty() ? views : partViews;
                std::string where = file.parts() > 1 ? " in part " + std::to_string(index) : "";
                throw SelectionError(Quoted(path) + " has no view " + Quoted(selection.view) + where + "; " +
                                     (listed.empty() ? "it has no views" : "views: " + Joined(listed)));
            }
            if (found != own.begin()) viewPart = selection.view;
        }
    }
    if (selection.layer.empty()) return viewPart;
    return viewPart.empty() ? selection.layer : selection.layer + "." + viewPart;
}

// The prefix RGBA's reader puts before the channel names for `layerName`.
std::string PrefixOf(const std::string& layerName, const Imf::Header& header) {
    if (layerName.empty()) return {};
    if (Imf::hasMultiView(header) && Imf::multiView(header)[0] == layerName) return {};
    return layerName + ".";
}

bool HasChannelsStartingWith(const Imf::ChannelList& channels, const std::string& prefix) {
    for (auto channel = channels.begin(); channel != channels.end(); ++channel)
        if (std::strncmp(channel.name(), prefix.c_str(), prefix.size()) == 0) return true;
    return false;
}

// Copies part `index` into a single-part file in memory, its chunks as they are stored.
std::string CopyPart(Imf::MultiPartInputFile& file, int index, const char* path) {
    // Every attribute but the chunk count, which a single-part file has none of. (Copied one by
    // one rather than erased: OpenEXR 3.1's Header::erase drops the attribute without freeing it.)
    const Imf::Header& source = file.header(index);
    Imf::Header header;
    for (Imf::Header::ConstIterator attribute = source.begin(); attribute != source.end(); ++attribute)
        if (std::strcmp(attribute.name(), "chunkCount") != 0) header.insert(attribute.name(), attribute.attribute());
    MemoryOStream out(path);
    if (Imf::isTiled(PartTypeOf(header))) {
        Imf::TiledInputPart in(file, index);
        Imf::TiledOutputFile copy(out, header, 0);
        copy.copyPixels(in);
    } else {
        Imf::InputPart in(file, index);
        Imf::OutputFile copy(out, header, 0);
        copy.copyPixels(in);
    }
    return out.Take();
}

constexpr int kRgbMask = Imf::WRITE_R | Imf::WRITE_G | Imf::WRITE_B;
constexpr int kLuminanceChromaMask = Imf::WRITE_Y | Imf::WRITE_C;

// Which of R, G, B, A, Y and RY/BY the channel list has under `prefix`, as RGBA's reader counts them.
int ChannelsUnder(const Imf::ChannelList& channels, const std::string& prefix) {
    int mask = 0;
    auto has = [&](const char* name) { return channels.findChannel(prefix + name) != nullptr; };
    if (has("R")) mask |= Imf::WRITE_R;
    if (has("G")) mask |= Imf::WRITE_G;
    if (has("B")) mask |= Imf::WRITE_B;
    if (has("A")) mask |= Imf::WRITE_A;
    if (has("Y")) mask |= Imf::WRITE_Y;
    if (has("RY") || has("BY")) mask |= Imf::WRITE_C;
    return mask;
}

}  // namespace

std::vector<PartInfo> InspectParts(const char* path) {
    const std::unique_ptr<InputFile> input = OpenInput(path);
    RefuseDamagedHeader(*input);
    try {
        InputFileStream stream(*input);
        Imf::MultiPartInputFile file(stream, 0);
        std::vector<PartInfo> parts;
        for (int i = 0; i < file.parts(); ++i) parts.push_back(DescribePart(file.header(i), i));
        return parts;
    } catch (const InputReadError&) {
        throw;
    } catch (const std::exception& error) {
        throw InputReadError(MessageNamingFile(path, error.what()));
    }
}

struct SelectedInput::State {
    std::string path;
    std::optional<InputFileStream> stream;           // for the RGBA reader
    std::optional<InputFileStream> partsStream;      // for the parts' reader
    std::unique_ptr<Imf::MultiPartInputFile> parts;  // when anything was selected
    int part = 0;
    std::string prefix;                        // before R, G and B
    std::unique_ptr<MemoryIStream> copy;       // a later part, for the RGBA reader
    std::unique_ptr<Imf::RgbaInputFile> rgba;  // unless the floats are read
    Imath::Box2i window;
    // The float read's channels for r, g and b (empty: none, read as 0), and whether each is
    // narrowed to half as the RGBA reader narrows it.
    std::string names[3];
    bool narrow[3] = {false, false, false};
    bool deep = false;  // a deep scan-line part, composited
    // The channels stored as float or uint that reach the outputs as half, and how many of
    // their samples are infinite as half.
    std::vector<std::string> narrowed;
    bool countRgba[3] = {false, false, false};
    std::atomic<std::uint64_t> infinite{0};
    // No R, G or B to read: where, what there is instead, and what the command line could pick.
    std::string noRgb;
    std::string noRgbHint;
    // The float read, once begun: a flat part's reader, or a deep part's with the library's
    // compositing of it; whether any of the channels is there to read (else the columns are
    // zeros), which columns are read as half, and the rows read into.
    std::optional<Imf::InputPart> flat;
    std::optional<Imf::DeepScanLineInputPart> deepPart;
    std::optional<Imf::CompositeDeepScanLine> composite;
    bool anyChannel = false;
    bool halves[3] = {false, false, false};
    float* rgb = nullptr;

    void BeginFloatRead();
    void SetFloatFrameBuffer(std::intptr_t origin, std::size_t yStride);
    void ReadFloatPixels(int first, int last);
};

namespace {

bool IsWide(const Imf::Channel* channel) {
    return channel && (channel->type == Imf::FLOAT || channel->type == Imf::UINT);
}

void AddNarrowed(std::vector<std::string>& narrowed, const std::string& name) {
    if (std::find(narrowed.begin(), narrowed.end(), name) == narrowed.end()) narrowed.push_back(name);
}

}  // namespace

SelectedInput::SelectedInput(const InputFile& file, const ChannelSelection& selection, int threads)
    : m(std::make_unique<State>()) {
    const char* path = file.path().c_str();
    m->path = path;
    Imf::IStream* source = &m->stream.emplace(file);
    const Imf::Header* header = nullptr;
    int present = 0;      // the RGBA channels under the chosen prefix
    bool named = false;   // the channels are read by name, not by RGBA's reader
    bool byName = false;  // ... because they were asked for by name, or are a layer's X, Y, Z
    std::string where = "the default layer";
    if (selection.IsDefault()) {
        m->rgba = std::make_unique<Imf::RgbaInputFile>(*source, threads);
        header = &m->rgba->header();
        present = m->rgba->channels();
    } else {
        m->parts = std::make_unique<Imf::MultiPartInputFile>(m->partsStream.emplace(file), threads);
        m->part = ChoosePart(*m->parts, selection, path);
        header = &m->parts->header(m->part);
        const std::string type = PartTypeOf(*header);
        const std::string inPart = m->parts->parts() > 1 ? " in part " + std::to_string(m->part) : "";
        if (type == Imf::DEEPTILE)
            throw SelectionError("part " + std::to_string(m->part) + " of " + Quoted(path) +
                                 " holds deep tiles, which are not converted");
        m->deep = type == Imf::DEEPSCANLINE;
        const std::string layerName = RgbaLayerName(*m->parts, m->part, selection, path);
        m->prefix = PrefixOf(layerName, *header);
        const Imf::ChannelList& channels = header->channels();
        const Imf::StringVector views = Imf::hasMultiView(*header) ? Imf::multiView(*header) : Imf::StringVector();
        if (!selection.layer.empty() && !HasChannelsStartingWith(channels, m->prefix)) {
            const std::vector<std::string> layers = LayersOf(channels, views);
            throw SelectionError(Quoted(path) + " has no layer " + Quoted(selection.layer) +
                                 (selection.view.empty() ? "" : " in view " + Quoted(selection.view)) + inPart + "; " +
                                 (layers.empty() ? "it has no layers" : "layers: " + Joined(layers)));
        }
        present = ChannelsUnder(channels, m->prefix);
        if (!selection.layer.empty()) where = "layer " + Quoted(selection.layer);
        if (!selection.view.empty()) where += " of view " + Quoted(selection.view);
        if (m->parts->parts() > 1) where += " of part " + std::to_string(m->part);
        auto has = [&](const std::string& name) { return channels.findChannel(m->prefix + name) != nullptr; };
        if (!selection.channels.empty()) {
            // Three channels by name, as a listing shows them.
            if (selection.channels.size() != 3)
                throw SelectionError("--channels takes three names, not " + std::to_string(selection.channels.size()));
            for (int c = 0; c < 3; ++c) {
                if (!channels.findChannel(selection.channels[c]))
                    throw SelectionError(Quoted(path) + " has no channel " + Quoted(selection.channels[c]) + inPart +
                                         "; " + ChannelNames(channels));
                m->names[c] = selection.channels[c];
            }
            named = true;
        } else if ((present & kRgbMask) == 0 && !m->prefix.empty() && IsXyzLayer(channels, m->prefix, m->names)) {
            named = true;  // a position or normal layer, X, Y and Z into r, g and b
        } else if ((present & kRgbMask) == 0 && !m->prefix.empty()) {
            // Luminance is Y alone or with its chroma; anything else is the user's to choose.
            std::vector<std::string> held;
            bool luminance = has("Y");
            for (auto channel = channels.begin(); channel != channels.end(); ++channel) {
                if (std::strncmp(channel.name(), m->prefix.c_str(), m->prefix.size()) != 0) continue;
                const std::string suffix = channel.name() + m->prefix.size();
                if (suffix.find('.') != std::string::npos) continue;  // a layer within it
                held.emplace_back(channel.name());
                luminance = luminance && (suffix == "Y" || suffix == "RY" || suffix == "BY" || suffix == "A");
            }
            if (!luminance)
                throw SelectionError(Quoted(path) + " has no R, G, B, X, Y, Z or luminance in " + where +
                                     "; it holds " + (held.empty() ? "only layers within it" : Joined(held)) +
                                     "; choose three with --channels");
        }
        // Deep data is flattened by the library's compositing: through RGBA's reader, as in a
        // default conversion, in a first part read as half; otherwise into floats.
        byName = named;
        if (m->deep && (named || m->part != 0 || selection.fullFloat)) {
            if (!named) {
                const char* rgb[] = {"R", "G", "B"};
                for (int c = 0; c < 3; ++c) m->names[c] = has(rgb[c]) ? m->prefix + rgb[c] : "";
            }
            named = true;
        }
        if (named) {
            for (int c = 0; c < 3; ++c) {
                const Imf::Channel* channel = m->names[c].empty() ? nullptr : channels.findChannel(m->names[c]);
                if (channel && (channel->xSampling != 1 || channel->ySampling != 1))
                    throw SelectionError("channel " + Quoted(m->names[c]) + inPart + " of " + Quoted(path) +
                                         " is subsampled, which is read only through R, G, B or luminance");
                // Composited samples are floats whatever was stored; as half they are narrowed.
                m->narrow[c] = !selection.fullFloat && (IsWide(channel) || (m->deep && channel));
                if (!selection.fullFloat && IsWide(channel)) AddNarrowed(m->narrowed, m->names[c]);
            }
        } else {
            // R, G and B, read by RGBA's reader, or as floats.
            const char* rgb[] = {"R", "G", "B"};
            for (int c = 0; c < 3; ++c) m->names[c] = has(rgb[c]) ? m->prefix + rgb[c] : "";
        }
        // Luminance/chroma is stored as half, and made into RGB by the RGBA reader.
        if (!named && (!selection.fullFloat || (present & kLuminanceChromaMask) != 0)) {
            if (m->part == 0) {
                m->rgba = std::make_unique<Imf::RgbaInputFile>(*source, layerName, threads);
            } else {
                m->copy = std::make_unique<MemoryIStream>(path, CopyPart(*m->parts, m->part, path));
                m->rgba = std::make_unique<Imf::RgbaInputFile>(*m->copy, layerName, threads);
            }
            header = &m->rgba->header();
        }
    }
    m->window = header->dataWindow();
    if (m->rgba && (present & kLuminanceChromaMask) == 0) {
        // RGBA's reader narrows float and uint R, G and B to half.
        const std::string prefix = selection.IsDefault() ? "" : m->prefix;
        const char* rgb[] = {"R", "G", "B"};
        for (int c = 0; c < 3; ++c) {
            m->countRgba[c] = IsWide(header->channels().findChannel(prefix + rgb[c]));
            if (m->countRgba[c]) AddNarrowed(m->narrowed, prefix + rgb[c]);
        }
    }
    if (!byName && (present & (kRgbMask | kLuminanceChromaMask)) == 0) {
        const Imf::StringVector views = Imf::hasMultiView(*header) ? Imf::multiView(*header) : Imf::StringVector();
        const std::vector<std::string> layers = LayersOf(header->channels(), views);
        std::vector<std::string> channels;
        for (auto channel = header->channels().begin(); channel != header->channels().end(); ++channel)
            channels.emplace_back(channel.name());
        m->noRgb = "no R, G or B channel in " + where + "; " +
                   (!layers.empty()     ? "layers: " + Joined(layers)
                    : !channels.empty() ? "channels: " + Joined(channels)
                                        : "no channels");
        m->noRgbHint = !layers.empty()     ? " (choose one with --layer, or three channels with --channels)"
                       : !channels.empty() ? " (choose three with --channels)"
                                           : "";
    }
}

void SelectedInput::CountInfinite(const Imf::Rgba* pixels, std::size_t count) {
    if (!m->countRgba[0] && !m->countRgba[1] && !m->countRgba[2]) return;
    std::uint64_t infinite = 0;
    for (const Imf::Rgba *pixel = pixels, *end = pixels + count; pixel < end; ++pixel)
        infinite += (m->countRgba[0] && pixel->r.isInfinity()) + (m->countRgba[1] && pixel->g.isInfinity()) +
                    (m->countRgba[2] && pixel->b.isInfinity());
    m->infinite += infinite;
}

std::vector<std::string> SelectedInput::Warnings(bool commandLine) const {
    std::vector<std::string> warnings;
    if (!m->noRgb.empty()) {
        // The dialog converts the default layer only: it says what the file holds, no option.
        warnings.push_back(m->noRgb + (commandLine ? m->noRgbHint : ""));
    }
    if (!m->narrowed.empty()) {
        const std::uint64_t infinite = m->infinite;
        std::string text = Joined(m->narrowed) + (m->narrowed.size() == 1 ? " holds" : " hold") +
                           " 32-bit values, narrowed to half; " +
                           (infinite == 0
                                ? std::string("no sample is")
                                : std::to_string(infinite) + (infinite == 1 ? " sample is" : " samples are")) +
                           " infinite in half";
        text += commandLine ? " (--float keeps them as stored)"
                            : " (the command-line converter can keep them as stored)";
        warnings.push_back(text);
    }
    return warnings;
}

SelectedInput::~SelectedInput() = default;

Imath::Box2i SelectedInput::DataWindow() const { return m->window; }

bool SelectedInput::ReadsFloat() const { return !m->rgba; }

Imf::RgbaInputFile& SelectedInput::Rgba() { return *m->rgba; }

namespace {

constexpr std::size_t kFloatPixelBytes = 3 * sizeof(float);

// A frame buffer of the channels `names` as floats, 12 bytes a pixel, whose pixel (x, y) lies
// at origin + x × 12 + y × yStride. A half channel is read as half into the first two bytes of
// its float, and widened afterwards (WidenStoredHalves), exactly as the RGBA read's outputs widen
// it; composited samples are floats. A name read already for an earlier column, or empty, is not read again
// (CompleteColumns).
Imf::FrameBuffer FloatFrameBuffer(const Imf::ChannelList& channels, const std::string names[3], bool composited,
                                  std::intptr_t origin, std::size_t yStride, bool halves[3]) {
    Imf::FrameBuffer buffer;
    for (int c = 0; c < 3; ++c) {
        const Imf::Channel* channel = names[c].empty() ? nullptr : channels.findChannel(names[c]);
        halves[c] = !composited && channel && channel->type == Imf::HALF;
        if (!channel || buffer.findSlice(names[c])) continue;
        buffer.insert(names[c],
                      Imf::Slice(halves[c] ? Imf::HALF : Imf::FLOAT,
                                 reinterpret_cast<char*>(origin + static_cast<std::intptr_t>(c * sizeof(float))),
                                 kFloatPixelBytes, yStride, 1, 1, 0.0));
    }
    return buffer;
}

// The column `c` reads from: the first of the same name, or -1 for none.
int SourceColumn(const std::string names[3], int c) {
    if (names[c].empty()) return -1;
    for (int first = 0; first < c; ++first)
        if (names[first] == names[c]) return first;
    return c;
}

void WidenStoredHalves(float* rgb, std::size_t pixels, const bool halves[3], const std::string names[3]) {
    for (int c = 0; c < 3; ++c) {
        if (!halves[c] || SourceColumn(names, c) != c) continue;
        for (float *sample = rgb + c, *last = rgb + 3 * pixels; sample < last; sample += 3) {
            std::uint16_t bits;
            std::memcpy(&bits, sample, sizeof bits);
            *sample = WidenHalf(bits);
        }
    }
}

// Narrows the columns read as float that `narrow` names to half as the RGBA reader narrows them
// (OpenEXR's floatToHalf; a uint read as float narrows alike), widened back; returns how many
// are infinite as half (counted as the RGBA read's halves are: those stored infinite too).
std::uint64_t NarrowColumns(float* rgb, std::size_t pixels, const bool narrow[3], const std::string names[3]) {
    std::uint64_t infinite = 0;
    for (int c = 0; c < 3; ++c) {
        if (!narrow[c] || SourceColumn(names, c) != c) continue;
        for (float *sample = rgb + c, *last = rgb + 3 * pixels; sample < last; sample += 3) {
            const half narrowed = Imf::floatToHalf(*sample);
            infinite += narrowed.isInfinity();
            *sample = WidenHalf(narrowed.bits());
        }
    }
    return infinite;
}

// Copies each column read under an earlier column's name from it, and zeroes those of no channel.
void CompleteColumns(float* rgb, std::size_t pixels, const std::string names[3]) {
    for (int c = 0; c < 3; ++c) {
        const int source = SourceColumn(names, c);
        if (source == c) continue;
        for (std::size_t i = 0; i < pixels; ++i) rgb[3 * i + c] = source < 0 ? 0.0f : rgb[3 * i + source];
    }
}

}  // namespace

void SelectedInput::State::BeginFloatRead() {
    if (flat || composite) return;
    if (deep) {
        deepPart.emplace(*parts, part);
        composite.emplace();
        composite->addSource(&*deepPart);
    } else {
        flat.emplace(*parts, part);
    }
}

void SelectedInput::State::SetFloatFrameBuffer(std::intptr_t origin, std::size_t yStride) {
    BeginFloatRead();
    const Imf::FrameBuffer buffer = FloatFrameBuffer(parts->header(part).channels(), names, deep, origin, yStride,
                                                     halves);
    // With none of the channels there is nothing to read: the columns are zeros.
    anyChannel = buffer.begin() != buffer.end();
    if (!anyChannel) return;
    if (composite)
        composite->setFrameBuffer(buffer);
    else
        flat->setFrameBuffer(buffer);
}

void SelectedInput::State::ReadFloatPixels(int first, int last) {
    if (!anyChannel) return;
    if (composite)
        composite->readPixels(first, last);
    else
        flat->readPixels(first, last);
}

void SelectedInput::ReadFloatEdgeLines() {
    const Imath::Box2i& window = m->window;
    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    std::unique_ptr<float[]> row;
    try {
        row = std::make_unique_for_overwrite<float[]>(3 * static_cast<std::size_t>(width));
    } catch (const std::bad_alloc&) {
        return;  // then the whole image cannot be had either, which its allocation reports
    }
    // A y stride of 0 lands every line in the one row.
    const std::intptr_t origin = reinterpret_cast<std::intptr_t>(row.get()) -
                                 static_cast<std::intptr_t>(std::int64_t{window.min.x} *
                                                            static_cast<std::int64_t>(kFloatPixelBytes));
    m->SetFloatFrameBuffer(origin, 0);
    m->ReadFloatPixels(window.min.y, window.min.y);
    if (window.max.y != window.min.y) m->ReadFloatPixels(window.max.y, window.max.y);
    m->rgb = nullptr;
}

void SelectedInput::SetFloatRows(float* rgb) {
    const Imath::Box2i& window = m->window;
    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    // The origin is the file's pixel (0, 0), formed in 64 bits as in the RGBA read.
    const std::intptr_t origin = reinterpret_cast<std::intptr_t>(rgb) -
                                 static_cast<std::intptr_t>(
                                     (std::int64_t{window.min.x} + std::int64_t{window.min.y} * width) *
                                     static_cast<std::int64_t>(kFloatPixelBytes));
    m->SetFloatFrameBuffer(origin, kFloatPixelBytes * static_cast<std::size_t>(width));
    m->rgb = rgb;
}

void SelectedInput::ReadFloatRows(std::int32_t first, std::int32_t end) {
    const Imath::Box2i& window = m->window;
    const auto width = static_cast<std::size_t>(std::int64_t{window.max.x} - window.min.x + 1);
    m->ReadFloatPixels(window.min.y + first, window.min.y + end - 1);
    float* rows = m->rgb + 3 * static_cast<std::size_t>(first) * width;
    const std::size_t count = static_cast<std::size_t>(end - first) * width;
    WidenStoredHalves(rows, count, m->halves, m->names);
    m->infinite += NarrowColumns(rows, count, m->narrow, m->names);
    CompleteColumns(rows, count, m->names);
}

}  // namespace quorvel
