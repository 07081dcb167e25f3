/*
 * Builds the wording of input errors, with Quoted giving the path the same form in each, so a
 * message from CannotRead passes through MessageNamingFile unchanged.
 */
#include "conversion/read/InputErrors.h"

namespace quorvel {

std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

std::string CannotRead(std::string_view path, std::string_view reason) {
    std::string message = "cannot read " + Quoted(path) + ": ";
    message += reason;
    return message;
}

std::string MessageNamingFile(std::string_view path, std::string_view message) {
    // The quotes are part of the search: for a.exr, neither "data.exr" nor an unquoted a.exr
    // counts, and the message gets the prefix.
    if (message.find(Quoted(path)) != std::string_view::npos) return std::string(message);
    return CannotRead(path, message);
}

std::string NoMemoryForPixels(std::string_view path, std::int64_t width, std::int64_t height) {
    return "not enough memory for the " + std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
           Quoted(path);
}

}  // namespace quorvel
