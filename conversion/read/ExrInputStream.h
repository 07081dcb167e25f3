// An open input file as the image library's readers read it: its C++ reader through a stream,
// its C core through a read callback.
#pragma once

#include "os/InputFile.h"

#include <ImfIO.h>
#include <openexr.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel {

// Reads `file` from a position of its own, with positional reads, so that several streams over
// one file (and the library's C core beside them) never disturb each other. Small reads (the
// library reads offset tables and chunk headers a number at a time) are served from a buffer of
// its own, as a buffered file stream would. Fails as the library's own file stream does: "Early
// end of file: read N out of M requested bytes." at the end, the system's reason on a read error.
class InputFileStream final : public Imf::IStream {
public:
    explicit InputFileStream(const InputFile& file);
    bool read(char c[], int n) override;
    std::uint64_t tellg() override { return m_position; }
    void seekg(std::uint64_t position) override { m_position = position; }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    const InputFile& m_file;
    std::uint64_t m_position = 0;
    std::unique_ptr<char[]> m_buffer;
    std::uint64_t m_bufferStart = 0;  // the file offset of m_buffer[0]
    std::size_t m_buffered = 0;       // bytes held
};

// What the library's C core reads: the open file, the user data of the core's context (a reader
// that needs more in its callbacks derives from this and casts back).
struct CoreInput {
    const InputFile* file = nullptr;
};

// Has the core that `init` starts read `input.file` with positional reads and take its size from
// it; `input` must outlive the core's context.
void ReadThrough(exr_context_initializer_t& init, CoreInput& input);

}  // namespace quorvel
