/*
 * Gives both of the image library's readers positional reads of one open file. The stream takes
 * what its buffer holds, then makes at most one file read for the rest. The core's callbacks find
 * the file through the user data set by ReadThrough and share no position or buffer with the
 * stream.
 */
#include "conversion/read/ExrInputStream.h"

#include <Iex.h>
#include <IexErrnoExc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel {

InputFileStream::InputFileStream(const InputFile& file) : Imf::IStream(file.path().c_str()), m_file(file) {}

bool InputFileStream::read(char c[], int n) {
    if (n < 0) throw IEX_NAMESPACE::InputExc("Invalid read size.");
    auto count = static_cast<std::size_t>(n);
    std::size_t done = 0;
    // What the buffer holds of the range first.
    if (m_position >= m_bufferStart && m_position < m_bufferStart + m_buffered) {
        const std::size_t offset = static_cast<std::size_t>(m_position - m_bufferStart);
        // With bytes 0 to 65535 held, 10 bytes wanted at 65530 take 6 here and 4 from a refill at
        // 65536.
        done = std::min(count, m_buffered - offset);
        std::memcpy(c, m_buffer.get() + offset, done);
    }
    if (done < count) {
        const std::uint64_t at = m_position + done;
        std::int64_t read = 0;
        errno = 0;
        // A large remainder goes straight to the caller's memory and leaves the buffer and its
        // range as they were.
        if (count - done >= kBufferSize) {
            read = m_file.ReadAt(c + done, count - done, at);
        } else {
            if (!m_buffer) m_buffer = std::make_unique<char[]>(kBufferSize);
            const std::int64_t got = m_file.ReadAt(m_buffer.get(), kBufferSize, at);
            m_bufferStart = at;
            // After a failed read the held range is empty, so old bytes are never served for the
            // new offset.
            m_buffered = got > 0 ? static_cast<std::size_t>(got) : 0;
            read = got < 0 ? got : static_cast<std::int64_t>(std::min(count - done, m_buffered));
            if (read > 0) std::memcpy(c + done, m_buffer.get(), static_cast<std::size_t>(read));
        }
        if (read < 0) IEX_NAMESPACE::throwErrnoExc();
        done += static_cast<std::size_t>(read);
    }
    // The position moves past the bytes delivered even when the read then throws for falling
    // short.
    m_position += done;
    if (done < count)
        throw IEX_NAMESPACE::InputExc("Early end of file: read " + std::to_string(done) + " out of " +
                                      std::to_string(count) + " requested bytes.");
    return m_position < m_file.Size();
}

namespace {

std::int64_t ReadAt(exr_const_context_t, void* user, void* buffer, std::uint64_t count, std::uint64_t offset,
                    exr_stream_error_func_ptr_t) {
    return static_cast<CoreInput*>(user)->file->ReadAt(buffer, count, offset);
}

std::int64_t SizeOf(exr_const_context_t, void* user) {
    return static_cast<std::int64_t>(static_cast<CoreInput*>(user)->file->Size());
}

}  // namespace

void ReadThrough(exr_context_initializer_t& init, CoreInput& input) {
    // Stored as a CoreInput pointer, which the callbacks' casts from void rely on.
    init.user_data = &input;
    init.read_fn = ReadAt;
    init.size_fn = SizeOf;
}

}  // namespace quorvel
