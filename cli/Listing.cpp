/*
 * Turns the parts of one file into a listing, either as indented text or as a single JSON object.
 * Both forms walk the parts in the order given and work out width and height from the inclusive
 * data window. The text form puts names in largely as they are and leaves control bytes to its
 * caller, while the JSON form passes names through JsonName and the finished object through
 * JsonLine, so odd bytes survive as escapes.
 */
#include "cli/Listing.h"

#include "cli/Json.h"
#include "conversion/read/InputErrors.h"

#include <cstdio>

namespace quorvel {

namespace {

// The separator depends on the text so far, not on the position, so leading empty items leave no
// comma: "", "a", "b" gives "a, b".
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
        // Both corners belong to the window, hence the + 1: x from 0 to 1919 is 1920 wide.
        // Widening to long long comes before the subtraction, as the difference of two extreme
        // ints would overflow an int.
        std::snprintf(window, sizeof window, "%lld x %lld from (%d, %d)", static_cast<long long>(w.max.x) - w.min.x + 1,
                      static_cast<long long>(w.max.y) - w.min.y + 1, w.min.x, w.min.y);
        text += "  part " + std::to_string(part.index);
        if (!part.name.empty()) text += ' ' + Quoted(part.name);
        text += ": " + part.type + ", " + window + "\n";
        if (!part.view.empty()) text += "    view: " + part.view + "\n";
        // The first view is the default one; the check for an empty list also guards views[0].
        if (!part.views.empty()) text += "    views: " + Joined(part.views) + " (default " + part.views[0] + ")\n";
        text += "    layers: " + (part.layers.empty() ? std::string("none") : Joined(part.layers)) + "\n";
        text += "    channels:";
        for (const ChannelInfo& channel : part.channels) {
            text += " " + channel.name + " " + channel.type;
            if (channel.xSampling != 1 || channel.ySampling != 1)
                text += " (sampled " + std::to_string(channel.xSampling) + " x " + std::to_string(channel.ySampling) +
                        ")";
            // Compares addresses, not values, so only the last element goes without a comma, even
            // if two channels are alike. The loop must therefore keep iterating by reference.
            text += &channel == &part.channels.back() ? "" : ",";
        }
        text += part.channels.empty() ? " none\n" : "\n";
    }
    return text;
}

std::string FormatPartsJson(const std::string& path, const std::vector<PartInfo>& parts) {
    auto names = [](const std::vector<std::string>& items) {
        // Starting from array() makes an empty list come out as [] and not as null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const std::string& item : items) list.push_back(JsonName(item));
        return list;
    };
    nlohmann::ordered_json out = {{"file", JsonName(path)}, {"parts", nlohmann::ordered_json::array()}};
    for (const PartInfo& part : parts) {
        const Imath::Box2i& w = part.dataWindow;
        nlohmann::ordered_json channels = nlohmann::ordered_json::array();
        for (const ChannelInfo& channel : part.channels)
            channels.push_back({{"name", JsonName(channel.name)},
                                {"type", channel.type},
                                {"sampling", {channel.xSampling, channel.ySampling}}});
        // Braces holding only pairs that start with a string become a JSON object; other lists,
        // such as the four window numbers, become arrays.
        nlohmann::ordered_json entry = {
            {"index", part.index},
            {"name", JsonName(part.name)},
            {"type", part.type},
            {"view", JsonName(part.view)},
            {"dataWindow", {w.min.x, w.min.y, w.max.x, w.max.y}},
            {"width", static_cast<long long>(w.max.x) - w.min.x + 1},
            {"height", static_cast<long long>(w.max.y) - w.min.y + 1},
            {"compression", part.compression},
            {"deep", part.deep},
            {"tiles", nullptr},
            {"views", names(part.views)},
            {"defaultView", part.views.empty() ? nlohmann::ordered_json(nullptr) : JsonName(part.views.front())},
            {"layers", names(part.layers)},
            {"channels", channels},
        };
        // The key already stands in the entry as null, so filling it here keeps its place in the
        // output order.
        if (part.tiled)
            entry["tiles"] = {{"width", part.tileWidth},     {"height", part.tileHeight},
                              {"levelMode", part.levelMode}, {"roundingMode", part.roundingMode},
                              {"xLevels", part.xLevels},     {"yLevels", part.yLevels}};
        out["parts"].push_back(entry);
    }
    return JsonLine(out);
}

}  // namespace quorvel
