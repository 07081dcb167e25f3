// An output file that is either written completely or not left behind at all.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace quorvel {

// Where an encoder's bytes go: a file that is written completely or removed.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void Write(const void* data, std::size_t size) = 0;
    virtual bool ok() const = 0;
    // Why the output failed; empty while it has not.
    virtual std::string error() const = 0;
    // Completes the output; false, and nothing left behind, when any part of it failed.
    virtual bool Close() = 0;
    // Abandons the output: whatever was written is removed.
    virtual void Discard() = 0;
};

// Creates or truncates `path` in binary mode (no byte is ever translated) and checks every write
// and the close. The first failure is kept with the system's reason ("Permission denied",
// "No space left on device"); later writes then do nothing. A file that failed, or that is
// destroyed without Close(), is removed, so that no truncated output can pass for a whole one.
//
// Writes go through a large buffer of our own: callers may append a few bytes at a time, or ask
// for room with Reserve() and fill it in place, and the system still sees only big writes.
class OutputFile final : public ByteSink {
public:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const override { return !m_failed.load(std::memory_order_relaxed); }
    std::string error() const override { return m_error; }
    const std::string& path() const { return m_path; }

    void Write(const void* data, std::size_t size) override;

    // A pointer to at least `size` (at most kBufferSize) writable bytes; hand the end of what
    // was filled in to Commit(). The room is valid until the next call on this file.
    char* Reserve(std::size_t size) {
        if (m_end - m_cursor < static_cast<std::ptrdiff_t>(size)) Flush();
        return m_cursor;
    }
    void Commit(char* end) { m_cursor = end; }

    // Positional writes, for filling one file from several threads at once: `size` bytes at byte
    // `offset`, straight to the system, safe to call concurrently with other WriteAt() calls
    // (but not with the buffered calls above). The first failure is kept. Only where the
    // platform has positional writes; elsewhere SupportsWriteAt() is false.
    static bool SupportsWriteAt();
    void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
    // Sends what is buffered to the system, so that WriteAt() may follow.
    void FlushBuffer() { Flush(); }

    // Writes out what is buffered and closes the file; true when the whole file is on its way
    // to disk. On failure the file is removed and error() says why.
    bool Close() override;
    void Discard() override;

private:
    void Flush();
    void Fail(int errorNumber);
    void Fail(std::string reason);

    void RecordFailure(int errorNumber);

    std::string m_path;
    std::mutex m_errorMutex;  // WriteAt() failures come from several threads
    std::atomic<bool> m_failed{false};
    std::FILE* m_file = nullptr;
    std::string m_error;
    char* m_buffer = nullptr;
    char* m_cursor = nullptr;
    char* m_end = nullptr;
};

// The system's text for an errno value, as strerror gives it but safe to call from any thread.
std::string SystemErrorText(int errorNumber);

}  // namespace quorvel
