/*
 * Buffers one producer's bytes until Open, then writes them through. A single mutex guards the
 * flag, the held bytes and the file pointer, and one condition variable announces the switch. Open
 * writes the held bytes under that mutex, so later writes land behind them. Close and Discard
 * block until Open has been called, even if nothing was written.
 */
#include "conversion/DeferredOutputFile.h"

#include "os/SystemError.h"

#include <cerrno>
#include <new>
#include <utility>

namespace quorvel {

DeferredOutputFile::DeferredOutputFile(std::string path, std::size_t memoryLimit)
    : m_path(std::move(path)), m_memoryLimit(memoryLimit) {}

DeferredOutputFile::~DeferredOutputFile() = default;

void DeferredOutputFile::Open() noexcept {
    std::lock_guard lock(m_mutex);
    if (m_opened) return;
    m_opened = true;
    try {
        m_file = std::make_unique<OutputFile>(m_path);
        m_file->Write(m_pending.data(), m_pending.size());
    } catch (const std::bad_alloc&) {
        // No room for the file and its buffer: the output fails, and nobody waits for it.
        m_file.reset();
    }
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<char>().swap(m_pending);
    m_openedSignal.notify_all();
}

void DeferredOutputFile::Write(const void* data, std::size_t size) {
    std::unique_lock lock(m_mutex);
    if (!m_opened) {
        // With a limit of 100, a first block of 150 is accepted because nothing is held; the next
        // one waits, and only Open can release it.
        m_openedSignal.wait(lock, [&] { return m_opened || m_pending.size() + size <= m_memoryLimit || m_pending.empty(); });
        if (!m_opened) {
            const char* bytes = static_cast<const char*>(data);
            m_pending.insert(m_pending.end(), bytes, bytes + size);
            return;
        }
    }
    lock.unlock();
    // Once open, only the producer touches the file.
    if (m_file) m_file->Write(data, size);
}

bool DeferredOutputFile::ok() const {
    std::lock_guard lock(m_mutex);
    // Nothing can have failed before Open; afterwards a null file counts as failure.
    return !m_opened || (m_file && m_file->ok());
}

std::string DeferredOutputFile::error() const {
    std::lock_guard lock(m_mutex);
    if (!m_opened) return {};
    return m_file ? m_file->error() : SystemErrorText(ENOMEM);
}

OutputFile* DeferredOutputFile::WaitForFile() {
    std::unique_lock lock(m_mutex);
    m_openedSignal.wait(lock, [&] { return m_opened; });
    return m_file.get();
}

bool DeferredOutputFile::Close() {
    OutputFile* file = WaitForFile();
    return file && file->Close();
}

void DeferredOutputFile::Discard() {
    if (OutputFile* file = WaitForFile()) file->Discard();
}

}  // namespace quorvel
