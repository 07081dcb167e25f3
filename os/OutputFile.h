// An output file that appears whole or not at all.
#pragma once

#include "os/ByteSink.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace quorvel {

// Writes `path` atomically. The bytes go to a new temporary file in the same folder, created
// exclusively (never through a link), named
//     <name>.quorvel-XXXXXX.tmp         (or .quorvel-XXXXXX.tmp when <name> is too long for that)
// with six random letters and digits for the X, and locked while it is written; only Close(), once every byte has been
// written and the temporary closed, renames it over `path`. So whoever reads `path` sees either the earlier file or the
// whole new one; a symbolic link at `path` is replaced, never written through. A directory, FIFO, device or socket at
// `path` is refused without being opened. The new file gets the usual mode for the user's umask. Every write and the
// close are checked; the first failure is kept with the system's reason ("Permission denied", "No space left on
// device") and the temporary removed at once; later writes then do nothing. A file that failed,
// or that is destroyed without Close(), leaves nothing behind.
//
// Writes go through a large buffer of our own: callers may append a few bytes at a time, or ask
// for room with Reserve() and fill it in place, and the system still sees only big writes. A
// write of 64 KiB or more is handed to the system where it is, in one call with what is
// buffered; only its last bytes beyond a multiple of kWriteAlignment are copied, and wait in the
// buffer for what comes next. So every write the system sees but the last ends at a multiple of
// kWriteAlignment in the file.
class OutputFile final : public ByteSink {
public:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
    // The system copies pieces that start and end at multiples of this into its page cache
    // faster: on ext4 with large folios, 232 MB in 1 MiB writes took 36 to 38 ms where they
    // started and ended at multiples of 64 KiB, against 38 to 39 ms at an offset of 4 KiB, and in
    // unaligned writes of 564,592 bytes 40 to 41 ms.
    static constexpr std::size_t kWriteAlignment = std::size_t{64} << 10;

    explicit OutputFile(std::string path);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const override { return !m_failed.load(std::memory_order_relaxed); }
    std::string error() const override;
    const std::string& path() const { return m_path; }
    // The temporary being written; empty once it is gone or was never made.
    const std::string& temporaryPath() const { return m_temporaryPath; }

    void Write(const void* data, std::size_t size) override;

    // Takes room on disk at once for a file that will hold about `bytes` in all, where the
    // system can (on Linux, fallocate(2) leaving the file's size alone): writes into room taken
    // in advance skip the file system's accounting of each new block, and cost less. On ext4 with
    // large folios here, 232 MB in 1 MiB writes took 28 to 30 ms into room taken first, against
    // 40 to 42 ms. Close() gives back what the file did not fill. Only advice: where the system
    // cannot, or the disk has not the room, nothing is taken, and the writes find out for
    // themselves. Call it before the file grows much.
    void ReserveRoom(std::uint64_t bytes);

    // A pointer to at least `size` (at most kBufferSize) writable bytes; hand the end of what
    // was filled in to Commit(). The room is valid until the next call on this file.
    char* Reserve(std::size_t size) {
        if (m_end - m_cursor < static_cast<std::ptrdiff_t>(size)) Flush();
        if (!m_bufferPrepared) PrepareBuffer();
        return m_cursor;
    }
    void Commit(char* end) { m_cursor = end; }

    // Sends what is buffered to the system, checked, so that the file is whole but for its
    // closing and renaming (an output completed now and put in place later).
    void FlushBuffer() { FlushAll(); }

    // Writes out what is buffered, closes the temporary and renames it over path(); true when
    // the whole file is in place. On failure nothing is left behind and error() says why.
    //
    // Replacing a file costs the system more than making one, on ext4 twice the time of a
    // conversion: the rename first starts the new file's writeback (so that a system stopping
    // soon after keeps the earlier file or the new one whole, never an empty one), and dropping
    // the earlier file frees its cached pages and its blocks. On Linux, where something was at
    // path() when the file was opened, that work is spread beside the writing instead, on the
    // process's Backstage threads:
    //  - the new file's writeback is started in steps of kWritebackStep as it is written, there,
    //    and for what is left just before the exchange, here;
    //  - a large earlier file (kLargeEarlierBytes or more) has its cached pages dropped there at
    //    the start, where none of them waits to be written;
    //  - the two files exchange names (a system that cannot falls back on the rename), and the
    //    earlier one is removed under the temporary's name: there where it is large, at once
    //    otherwise. Until then it stays listed as a temporary, locked as one being written.
    //  - a write that finds the disk full waits for the earlier files being removed, and tries
    //    once more.
    bool Close() override;
    void Discard() override;

    // Returns once every earlier file that a Close() has replaced is removed. Close() leaves a
    // large one to the Backstage threads, under the temporary's name; the process waits for them
    // as it exits.
    static void FinishRemovingEarlierFiles();

    // For a process that is about to exit on a signal: removes every temporary of every
    // OutputFile still being written, and keeps any further one from being created or renamed
    // into place. Never returns control to the outputs: call it only right before exiting.
    // Safe to call from any ordinary thread (not from a signal handler).
    static void AbandonAllForExit();

    // How many temporaries of this naming in `folder` ("." or a path ending in its separator)
    // no process is writing: left by a run that could not remove them (SIGKILL, a crash, a power
    // cut). A temporary being written is known by the lock its writer holds on it (on Windows:
    // by its writer's handle, which shares no writing); one just created or just closed and not
    // yet renamed may, for that instant, be counted too. Nothing is removed.
    static std::size_t CountAbandonedTemporaries(const std::string& folder);

private:
    // Writes at least this large skip the buffer, but for their last bytes beyond an alignment.
    static constexpr std::size_t kDirectWriteFrom = std::size_t{64} << 10;
    static_assert(kDirectWriteFrom >= kWriteAlignment, "a direct write must have its unaligned tail to keep");

    // Sends what is buffered up to the last multiple of kWriteAlignment in the file; the rest
    // (fewer bytes than that) moves to the front of the buffer.
    void Flush();
    // Sends everything buffered.
    void FlushAll();
    // Has the buffer's pages made present at once, for a caller that fills it in place.
    void PrepareBuffer();
    // Hands `size` bytes, then `moreSize` bytes at `more`, to the system, checked, unless the
    // file has failed.
    void Send(const char* bytes, std::size_t size, const char* more = nullptr, std::size_t moreSize = 0);
    // Frees the room taken beyond what has been sent.
    void GiveBackRoom();
    void Fail(int errorNumber);
    void Fail(std::string reason);
    void RecordFailure(int errorNumber);
    void CloseAndRemoveTemporary();

    std::string m_path;
    std::string m_temporaryPath;
    mutable std::mutex m_errorMutex;  // error() may be asked from another thread
    std::atomic<bool> m_failed{false};
    int m_fd = -1;
    std::string m_error;
    std::uint64_t m_sent = 0;      // bytes handed to the system
    std::uint64_t m_reserved = 0;  // where the room ReserveRoom() took ends; 0 when none is held
    // Whether something was at path() when the file was opened, and whether it was a file of at
    // least kLargeEarlierBytes. See Close().
    bool m_replacing = false;
    bool m_earlierLarge = false;
    static constexpr std::uint64_t kLargeEarlierBytes = std::uint64_t{8} << 20;
    // Where the writeback of a replacing file is to start next; it is started in steps of this.
    std::uint64_t m_writebackFrom = 0;
    static constexpr std::uint64_t kWritebackStep = std::uint64_t{16} << 20;
    char* m_buffer = nullptr;  // kBufferSize + kWriteAlignment bytes: a flush may keep fewer than the latter
    char* m_cursor = nullptr;
    char* m_end = nullptr;
    bool m_bufferPrepared = false;
};

}  // namespace quorvel
