/*
 * Keeps written bytes in memory until Open() creates the file, then passes them on to it. One
 * mutex guards the buffer and the file pointer; Close() and Discard() block until Open() has run.
 */
#include "GatedOutputFile.h"

#include <utility>

namespace quorvel {

GatedOutputFile::GatedOutputFile(std::string path, std::size_t memoryLimit)
    : m_path(std::move(path)), m_memoryLimit(memoryLimit) {}

GatedOutputFile::~GatedOutputFile() = default;

void GatedOutputFile::Open() {
    std::lock_guard lock(m_mutex);
    if (m_file) return;
    m_file = std::make_unique<OutputFile>(m_path);
    // Done under the lock, so a concurrent Write() can only add its bytes after these.
    m_file->Write(m_pending.data(), m_pending.size());
    std::vector<char>().swap(m_pending);
    m_opened.notify_all();
}

void GatedOutputFile::Write(const void* data, std::size_t size) {
    std::unique_lock lock(m_mutex);
    if (!m_file) {
        // With a limit of 100 and 80 pending, 30 more bytes wait for Open(); an empty buffer takes
        // even 130 at once.
        m_opened.wait(lock, [&] { return m_file || m_pending.size() + size <= m_memoryLimit || m_pending.empty(); });
        if (!m_file) {
            const char* bytes = static_cast<const char*>(data);
            m_pending.insert(m_pending.end(), bytes, bytes + size);
            return;
        }
    }
    lock.unlock();
    // Once open, only the producer touches the file.
    m_file->Write(data, size);
}

bool GatedOutputFile::ok() const {
    std::lock_guard lock(m_mutex);
    return !m_file || m_file->ok();
}

std::string GatedOutputFile::error() const {
    std::lock_guard lock(m_mutex);
    return m_file ? m_file->error() : std::string();
}

OutputFile& GatedOutputFile::WaitForFile() {
    std::unique_lock lock(m_mutex);
    m_opened.wait(lock, [&] { return m_file != nullptr; });
    // Stays valid after unlocking, since m_file is not replaced once set.
    return *m_file;
}

bool GatedOutputFile::Close() { return WaitForFile().Close(); }

void GatedOutputFile::Discard() { WaitForFile().Discard(); }

}  // namespace quorvel
