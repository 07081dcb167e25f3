// An output whose bytes are held in memory until its file may be opened.
#pragma once

#include "os/OutputFile.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {

// A producer thread writes; until another thread calls Open(), the bytes are held in memory, and
// a producer that would hold more than `memoryLimit` waits. Open() creates the file, writes out
// what was held, and from then on the producer writes to the file directly. Close() and
// Discard() wait for Open() first, so the file is never touched before it may be.
class DeferredOutputFile final : public ByteSink {
public:
    DeferredOutputFile(std::string path, std::size_t memoryLimit);
    ~DeferredOutputFile() override;

    // The consumer's side: the file may be created now. Never throws; a file that cannot be
    // had fails like any other output.
    void Open() noexcept;

    void Write(const void* data, std::size_t size) override;
    bool ok() const override;
    std::string error() const override;
    bool Close() override;
    void Discard() override;

private:
    // The file once Open() has been called; null when it could not be had.
    OutputFile* WaitForFile();

    const std::string m_path;
    const std::size_t m_memoryLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_openedSignal;
    bool m_opened = false;
    std::vector<char> m_pending;
    std::unique_ptr<OutputFile> m_file;  // set once, by Open()
};

}  // namespace quorvel
