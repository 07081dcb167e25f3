// The input opened, and the header of an OpenEXR file read with the library's C core and as its C++ reader reads it,
// and checked against the file itself before the C++ reader is let near it: that reader makes
// room for offset tables, line and tile buffers from what the header claims, before it reads a
// byte of pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel {

class InputFile;

struct HeaderVerdict {
    std::string refusal;     // why the file cannot be what its header claims; empty if it can
    int threads = 0;         // the thread count to open the file with
    std::int64_t width = 0;  // the first part's data window, once the header was read
    std::int64_t height = 0;
};

// Reads the headers of `file` as both of the library's readers read them (its C core and its
// C++ reader), refuses a file they read two ways, and checks that the file can hold what the
// headers claim. `threads` is the thread count the caller would open it with; the verdict's may
// be smaller, so that the library's per-thread buffers stay small beside the image. A file too
// short or too damaged to be judged is refused nothing: the library's own reader reports that.
HeaderVerdict CheckHeader(const InputFile& file, int threads);
// The same for the file at `path`, opened for the check alone.
HeaderVerdict CheckHeader(const char* path, int threads);

// Opens `path` for every reader of the file; throws InputReadError naming the file and the
// reason (`cannot read "<path>": Not a regular file (a named pipe)` for a file that is not a
// regular one, never waiting on it).
std::unique_ptr<InputFile> OpenInput(const char* path);

// CheckHeader for readers of the headers alone: throws InputReadError with the refusal.
void RefuseDamagedHeader(const InputFile& file);

// The most decoded bytes one stored byte can give in the compression with the library's number
// `compression` (an exr_compression_t), as numerator / denominator; 0 / 1 for an unknown one.
struct Expansion {
    std::uint64_t numerator;
    std::uint64_t denominator;
};
Expansion LargestExpansion(int compression);

}  // namespace quorvel
