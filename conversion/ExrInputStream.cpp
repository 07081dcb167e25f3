/*
 * Feeds the library from an InputFile at a position this stream keeps itself, turning failed and
 * short reads into exceptions.
 */
#include "conversion/ExrInputStream.h"

#include <Iex.h>
#include <IexErrnoExc.h>

#include <cerrno>
#include <string>

namespace quorvel {

InputFileStream::InputFileStream(const InputFile& file) : Imf::IStream(file.path().c_str()), m_file(file) {}

bool InputFileStream::read(char c[], int n) {
    if (n < 0) throw IEX_NAMESPACE::InputExc("Invalid read size.");
    errno = 0;
    const std::int64_t read = m_file.ReadAt(c, static_cast<std::uint64_t>(n), m_position);
    if (read < 0) IEX_NAMESPACE::throwErrnoExc();
    m_position += static_cast<std::uint64_t>(read);
    if (read < n)
        throw IEX_NAMESPACE::InputExc("Early end of file: read " + std::to_string(read) + " out of " +
                                      std::to_string(n) + " requested bytes.");
    // False at the end of the file, not an error: taking the last 10 of 100 bytes succeeds and
    // returns false.
    return m_position < m_file.Size();
}

}  // namespace quorvel
