#include "conversion/read/ExrChannels.h"

#include "conversion/read/ExrHeaderCheck.h"
#include "conversion/read/ExrInputStream.h"
#include "conversion/HalfTables.h"
#include "os/InputFile.h"

#include <Iex.h>
#include <ImfChannelList.h>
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

PartInfo DescribePart(const Imf::Header& header, int index) {
    PartInfo part;
    part.index = index;
    if (header.hasName()) part.name = header.name();
    part.type = PartTypeOf(header);
    if (header.hasView()) part.view = header.view();
    part.dataWindow = header.dataWindow();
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
    // A file whose parts are views: the first part of the view asked for.
    if (!selection.view.empty())
        for (int i = 0; i < file.parts(); ++i)
            if (file.header(i).hasView() && file.header(i).view() == selection.view) return i;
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
                std::string where = file.parts() > 1 ? " in part " + std::to_string(index) : "";
                throw SelectionError(Quoted(path) + " has no view " + Quoted(selection.view) + where + "; " +
                                     (views.empty() ? "it has no views" : "views: " + Joined(views)));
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
    std::vector<std::string> warnings;
};

SelectedInput::SelectedInput(const InputFile& file, const ChannelSelection& selection, int threads)
    : m(std::make_unique<State>()) {
    const char* path = file.path().c_str();
    m->path = path;
    Imf::IStream* source = &m->stream.emplace(file);
    const Imf::Header* header = nullptr;
    int present = 0;  // the RGBA channels under the chosen prefix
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
        if (Imf::isDeepData(type))
            throw SelectionError("part " + std::to_string(m->part) + " of " + Quoted(path) + " holds deep data (" +
                                 type + "), which is not converted");
        const std::string layerName = RgbaLayerName(*m->parts, m->part, selection, path);
        m->prefix = PrefixOf(layerName, *header);
        const Imf::StringVector views = Imf::hasMultiView(*header) ? Imf::multiView(*header) : Imf::StringVector();
        if (!selection.layer.empty() && !HasChannelsStartingWith(header->channels(), m->prefix)) {
            const std::vector<std::string> layers = LayersOf(header->channels(), views);
            throw SelectionError(Quoted(path) + " has no layer " + Quoted(selection.layer) +
                                 (selection.view.empty() ? "" : " in view " + Quoted(selection.view)) +
                                 (m->parts->parts() > 1 ? " in part " + std::to_string(m->part) : "") + "; " +
                                 (layers.empty() ? "it has no layers" : "layers: " + Joined(layers)));
        }
        present = ChannelsUnder(header->channels(), m->prefix);
        if (!selection.layer.empty()) where = "layer " + Quoted(selection.layer);
        if (!selection.view.empty()) where += " of view " + Quoted(selection.view);
        if (m->parts->parts() > 1) where += " of part " + std::to_string(m->part);
        // Luminance/chroma is stored as half, and made into RGB by the RGBA reader.
        if (!selection.fullFloat || (present & kLuminanceChromaMask) != 0) {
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
    if ((present & (kRgbMask | kLuminanceChromaMask)) == 0) {
        const Imf::StringVector views = Imf::hasMultiView(*header) ? Imf::multiView(*header) : Imf::StringVector();
        const std::vector<std::string> layers = LayersOf(header->channels(), views);
        std::vector<std::string> channels;
        for (auto channel = header->channels().begin(); channel != header->channels().end(); ++channel)
            channels.emplace_back(channel.name());
        std::string has = !layers.empty()     ? "layers: " + Joined(layers) + " (see --layer)"
                          : !channels.empty() ? "channels: " + Joined(channels)
                                              : "no channels";
        m->warnings.push_back("no R, G or B channel in " + where + "; " + has);
    }
}

SelectedInput::~SelectedInput() = default;

Imath::Box2i SelectedInput::DataWindow() const { return m->window; }

bool SelectedInput::ReadsFloat() const { return !m->rgba; }

Imf::RgbaInputFile& SelectedInput::Rgba() { return *m->rgba; }

const std::vector<std::string>& SelectedInput::Warnings() const { return m->warnings; }

namespace {

constexpr std::size_t kFloatPixelBytes = 3 * sizeof(float);

// A frame buffer of R, G and B as floats, 12 bytes a pixel, whose pixel (x, y) lies at
// origin + x × 12 + y × yStride. A half channel is read as half into the first two bytes of its
// float, and widened afterwards (WidenStoredHalves), exactly as the RGBA read's outputs widen it.
Imf::FrameBuffer FloatFrameBuffer(const Imf::ChannelList& channels, const std::string& prefix, std::intptr_t origin,
                                  std::size_t yStride, bool halves[3]) {
    Imf::FrameBuffer buffer;
    const char* names[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c) {
        const Imf::Channel* channel = channels.findChannel(prefix + names[c]);
        halves[c] = channel && channel->type == Imf::HALF;
        buffer.insert(prefix + names[c],
                      Imf::Slice(halves[c] ? Imf::HALF : Imf::FLOAT,
                                 reinterpret_cast<char*>(origin + static_cast<std::intptr_t>(c * sizeof(float))),
                                 kFloatPixelBytes, yStride, 1, 1, 0.0));
    }
    return buffer;
}

void WidenStoredHalves(float* rgb, std::size_t pixels, const bool halves[3]) {
    for (int c = 0; c < 3; ++c) {
        if (!halves[c]) continue;
        for (float *sample = rgb + c, *last = rgb + 3 * pixels; sample < last; sample += 3) {
            std::uint16_t bits;
            std::memcpy(&bits, sample, sizeof bits);
            *sample = WidenHalf(bits);
        }
    }
}

}  // namespace

void SelectedInput::ReadFloat(RgbaImage& image, std::uint64_t firstAndLastLinesFrom) {
    const Imath::Box2i& window = m->window;
    const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
    const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    Imf::InputPart part(*m->parts, m->part);
    const Imf::ChannelList& channels = part.header().channels();
    bool halves[3];
    const std::int64_t firstColumn = std::int64_t{window.min.x} * static_cast<std::int64_t>(kFloatPixelBytes);

    // As in the RGBA read: a file that lacks its first or last lines fails before the whole
    // image is allocated.
    if (std::uint64_t{kFloatPixelBytes} * count >= firstAndLastLinesFrom) {
        std::unique_ptr<float[]> row;
        try {
            row = std::make_unique_for_overwrite<float[]>(3 * static_cast<std::size_t>(width));
        } catch (const std::bad_alloc&) {}
        if (row) {
            const std::intptr_t origin = reinterpret_cast<std::intptr_t>(row.get()) -
                                         static_cast<std::intptr_t>(firstColumn);
            part.setFrameBuffer(FloatFrameBuffer(channels, m->prefix, origin, 0, halves));
            part.readPixels(window.min.y);
            if (window.max.y != window.min.y) part.readPixels(window.max.y);
        }
    }

    std::unique_ptr<float[]> rgb;
    try {
        rgb = std::make_unique_for_overwrite<float[]>(3 * count);
    } catch (const std::bad_alloc&) {
        throw PixelAllocationError(NoMemoryForPixels(m->path.c_str(), width, height));
    }
    image.pixels.reset();
    image.rgb = std::move(rgb);
    image.width = static_cast<std::int32_t>(width);
    image.height = static_cast<std::int32_t>(height);

    // The origin is the file's pixel (0, 0), formed in 64 bits as in the RGBA read.
    const std::intptr_t origin = reinterpret_cast<std::intptr_t>(image.rgb.get()) -
                                 static_cast<std::intptr_t>(firstColumn +
                                                            std::int64_t{window.min.y} * width *
                                                                static_cast<std::int64_t>(kFloatPixelBytes));
    part.setFrameBuffer(
        FloatFrameBuffer(channels, m->prefix, origin, kFloatPixelBytes * static_cast<std::size_t>(width), halves));
    part.readPixels(window.min.y, window.max.y);
    WidenStoredHalves(image.rgb.get(), count, halves);
}

}  // namespace quorvel
