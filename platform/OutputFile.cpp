#include "OutputFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quorvel {

std::string SystemErrorText(int errorNumber) {
    return std::error_code(errorNumber, std::generic_category()).message();
}

OutputFile::OutputFile(std::string path)
    : m_path(std::move(path)), m_buffer(new char[kBufferSize]), m_cursor(m_buffer),
      m_end(m_buffer + kBufferSize) {
    if (m_path.empty()) {
        Fail(ENOENT);
        return;
    }
    errno = 0;
    m_file = std::fopen(m_path.c_str(), "wb");
    if (!m_file) {
        Fail(errno ? errno : EIO);
        return;
    }
    // Our own buffer already batches the writes; a second copy through stdio's would be waste.
    std::setvbuf(m_file, nullptr, _IONBF, 0);
}

OutputFile::~OutputFile() {
    if (m_file) {
        std::fclose(m_file);
        std::remove(m_path.c_str());
    }
    delete[] m_buffer;
}

void OutputFile::Write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (m_cursor == m_end) Flush();
        std::size_t room = static_cast<std::size_t>(m_end - m_cursor);
        std::size_t part = size < room ? size : room;
        std::memcpy(m_cursor, bytes, part);
        m_cursor += part;
        bytes += part;
        size -= part;
    }
}

void OutputFile::Flush() {
    std::size_t pending = static_cast<std::size_t>(m_cursor - m_buffer);
    m_cursor = m_buffer;
    if (!m_file || pending == 0) return;
    errno = 0;
    if (std::fwrite(m_buffer, 1, pending, m_file) != pending) Fail(errno ? errno : EIO);
}

bool OutputFile::Close() {
    if (!m_file) return ok();
    Flush();  // a failure here has already closed and removed the file
    if (!m_file) return false;
    errno = 0;
    const int closed = std::fclose(m_file);
    m_file = nullptr;
    if (closed != 0 && ok()) {
        m_error = SystemErrorText(errno ? errno : EIO);
        m_failed = true;
    }
    if (!ok()) std::remove(m_path.c_str());
    return ok();
}

bool OutputFile::SupportsWriteAt() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

void OutputFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size) {
#ifdef _WIN32
    (void)offset, (void)data, (void)size;
    RecordFailure(ENOSYS);
#else
    if (!m_file) return;
    const int fd = fileno(m_file);
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            RecordFailure(written < 0 ? errno : EIO);
            return;
        }
        bytes += written;
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
#endif
}

void OutputFile::RecordFailure(int errorNumber) {
    // The file stays open: other threads may still be writing to it. Close() removes it.
    std::lock_guard lock(m_errorMutex);
    if (m_error.empty()) m_error = SystemErrorText(errorNumber);
    m_failed = true;
}

void OutputFile::Discard() {
    m_cursor = m_buffer;
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
        std::remove(m_path.c_str());
    }
}

void OutputFile::Fail(int errorNumber) { Fail(SystemErrorText(errorNumber)); }

void OutputFile::Fail(std::string reason) {
    if (m_error.empty()) m_error = std::move(reason);
    m_failed = true;
    if (m_file) {
        // Keep accepting writes into the buffer, but stop sending them to the system: the file
        // is lost either way, and Close() or the destructor removes it.
        std::fclose(m_file);
        m_file = nullptr;
        std::remove(m_path.c_str());
    }
}

}  // namespace quorvel
