#include "cli/Listing.h"

#include "conversion/read/InputErrors.h"

#include <cstdio>

namespace quorvel {

namespace {

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

std::string FormatParts(const std::string& path, const std::vector<PartInfo>& parts) {
    std::string text = path + ": " + std::to_string(parts.size()) + (parts.size() == 1 ? " part\n" : " parts\n");
    for (const PartInfo& part : parts) {
        const Imath::Box2i& w = part.dataWindow;
        char window[160];
        std::snprintf(window, sizeof window, "%lld x %lld from (%d, %d)", static_cast<long long>(w.max.x) - w.min.x + 1,
                      static_cast<long long>(w.max.y) - w.min.y + 1, w.min.x, w.min.y);
        text += "  part " + std::to_string(part.index);
        if (!part.name.empty()) text += ' ' + Quoted(part.name);
        text += ": " + part.type + ", " + window + "\n";
        if (!part.view.empty()) text += "    view: " + part.view + "\n";
        if (!part.views.empty()) text += "    views: " + Joined(part.views) + " (default " + part.views[0] + ")\n";
        text += "    layers: " + (part.layers.empty() ? std::string("none") : Joined(part.layers)) + "\n";
        text += "    channels:";
        for (const ChannelInfo& channel : part.channels) {
            text += " " + channel.name + " " + channel.type;
            if (channel.xSampling != 1 || channel.ySampling != 1)
                text += " (sampled " + std::to_string(channel.xSampling) + " x " + std::to_string(channel.ySampling) +
                        ")";
            text += &channel == &part.channels.back() ? "" : ",";
        }
        text += part.channels.empty() ? " none\n" : "\n";
    }
    return text;
}

namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonStrings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + JsonString(item);
    return out + "]";
}

}  // namespace

std::string FormatPartsJson(const std::string& path, const std::vector<PartInfo>& parts) {
    std::string out = "{\"file\": " + JsonString(path) + ", \"parts\": [";
    for (const PartInfo& part : parts) {
        const Imath::Box2i& w = part.dataWindow;
        out += part.index == 0 ? "" : ", ";
        out += "{\"index\": " + std::to_string(part.index) + ", \"name\": " + JsonString(part.name) +
               ", \"type\": " + JsonString(part.type) + ", \"view\": " + JsonString(part.view) + ", \"dataWindow\": [" +
               std::to_string(w.min.x) + ", " + std::to_string(w.min.y) + ", " + std::to_string(w.max.x) + ", " +
               std::to_string(w.max.y) + "], \"views\": " + JsonStrings(part.views) +
               ", \"layers\": " + JsonStrings(part.layers) + ", \"channels\": [";
        for (const ChannelInfo& channel : part.channels)
            out += std::string(&channel == &part.channels.front() ? "" : ", ") +
                   "{\"name\": " + JsonString(channel.name) + ", \"type\": " + JsonString(channel.type) +
                   ", \"sampling\": [" + std::to_string(channel.xSampling) + ", " + std::to_string(channel.ySampling) +
                   "]}";
        out += "]}";
    }
    return out + "]}";
}

}  // namespace quorvel
