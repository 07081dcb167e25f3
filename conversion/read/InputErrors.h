// Why an input could not be converted: the errors its readers throw, and the words that name the
// file in them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

// The file could not be opened or decoded; what() is the image library's own message, with
// `cannot read "<path>": ` put in front when the library did not name the file itself.
class InputReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file changed while it was read (see InputFile::Changed): what was read may be a mix of
// two files, and nothing of it is used.
class InputChanged : public InputReadError {
public:
    using InputReadError::InputReadError;
};

// The selection names a part, layer or view the file does not have; the message says what it
// has. Nothing is written for such a file.
class SelectionError : public InputReadError {
public:
    using InputReadError::InputReadError;
};

// The pixel array could not be had: 2^31 pixels or more, or more memory than the process can
// allocate. Distinct from a read failure, since the file itself may be fine.
class PixelAllocationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `"text"`: a path or a name as every message shows it.
std::string Quoted(std::string_view text);

// `cannot read "<path>": <reason>`.
std::string CannotRead(std::string_view path, std::string_view reason);

// The library's `message` as it stands when it names the file, else as CannotRead(path,
// message), so that every reason can be shown on its own.
std::string MessageNamingFile(std::string_view path, std::string_view message);

// `not enough memory for the <width> x <height> pixels of "<path>"`.
std::string NoMemoryForPixels(std::string_view path, std::int64_t width, std::int64_t height);

}  // namespace quorvel
