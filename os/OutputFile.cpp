#include "os/OutputFile.h"

#include "os/Backstage.h"
#include "os/Memory.h"
#include "os/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include "os/WindowsApi.h"

#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace quorvel {

namespace {

// Every temporary that exists on disk is listed here, from just before it is created until just
// after it is renamed or removed, so that a process ending on a signal can take them all away.
// Creating, renaming and removing happen under the lock, so the list is never behind the disk;
// but for an earlier output exchanged to a temporary's name, which is removed outside the lock
// and unlisted after it. A name is listed once for each time it was taken, so that a new
// temporary that takes the name of one just removed stays listed.
struct Temporaries {
    std::mutex mutex;
    std::multiset<std::string> paths;

    // Unlists one taking of `path`.
    void Unlist(const std::string& path) {
        if (const auto listed = paths.find(path); listed != paths.end()) paths.erase(listed);
    }
};

Temporaries& InFlight() {
    static Temporaries* temporaries = new Temporaries;  // never destroyed: threads may outlive main
    return *temporaries;
}

#ifdef _WIN32
constexpr char kSeparators[] = "\\/:";
#else
constexpr char kSeparators[] = "/";

// Drops the cached pages of the file at `path` (never through a link) where none of them waits to
// be written: the file is about to be replaced, and a file's cached pages cost the thread that
// removes it about as much to drop as its blocks do to free (10 ms each for 232 MB here). Dirty
// pages would be written first, for nothing; so would a file on a system too old to tell.
void DropCleanPages(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    // cachestat(2), Linux 6.5 on, has no wrapper in the C libraries of its time.
    struct {
        std::uint64_t offset = 0, length = 0;  // the whole file
    } range;
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } pages{};
    constexpr long kCachestat = 451;  // the same on every architecture
    if (syscall(kCachestat, fd, &range, &pages, 0) == 0 && pages.dirty == 0 && pages.writeback == 0 && pages.cached > 0)
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Starts the writeback of bytes [from, from + size) of the file open as `fd`, on a Backstage
// thread; size 0 means to the file's end.
void StartWritebackBackstage(int fd, std::uint64_t from, std::uint64_t size) {
    // A descriptor of its own, so that the file may be closed before the task runs.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    Backstage::Get().Post([own, from, size] {
        sync_file_range(own, static_cast<off64_t>(from), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
        close(own);
    });
}
#endif

}  // namespace

namespace {

// Why nothing may be written at `path`, or nothing when a file may be: a directory, FIFO, device
// or socket is refused before anything opens it (opening a FIFO would wait for a reader for ever).
// `exists` tells whether there is anything at `path`, `large` whether it is a file of at least
// `largeBytes`.
std::string RefusalOfTarget(const std::string& path, bool& exists, [[maybe_unused]] bool& large,
                            [[maybe_unused]] std::uint64_t largeBytes) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path.c_str());
    exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return SystemErrorText(EISDIR);
#else
    struct stat status;
    exists = lstat(path.c_str(), &status) == 0;
    if (!exists) return {};  // missing, or for the temporary to report
    large = S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) >= largeBytes;
    if (S_ISDIR(status.st_mode)) return SystemErrorText(EISDIR);
    if (S_ISFIFO(status.st_mode)) return "Not a regular file (a named pipe)";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "Not a regular file (a device)";
    if (S_ISSOCK(status.st_mode)) return "Not a regular file (a socket)";
#endif
    return {};
}

std::string RandomLetters() {
    static constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    thread_local std::mt19937_64 random([] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }());
    std::string letters(6, '0');
    for (char& letter : letters) letter = kLetters[random() % (sizeof kLetters - 1)];
    return letters;
}

// Creates a new, empty file at `path` for writing, never opening one that exists; -1 with errno.
int CreateExclusively(const std::string& path) {
#ifdef _WIN32
    // Deleting must stay possible while the file is open, for AbandonAllForExit().
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = ErrnoFromWindows(GetLastError());
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        DeleteFileA(path.c_str());
        errno = EIO;
    }
    return fd;
#else
    int fd;
    do fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    // The lock tells a later run that this temporary is being written (it ends with the
    // descriptor, however the process ends). Never waited for: it only informs.
    if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);
    return fd;
#endif
}

// Whether `name` is that of a temporary as the constructor names them.
bool IsTemporaryName(const std::string& name) {
    static constexpr char kMark[] = ".quorvel-";
    constexpr std::size_t kMarkLength = sizeof kMark - 1;
    constexpr std::size_t kLength = kMarkLength + 6 + 4;  // the mark, the letters, ".tmp"
    if (name.size() < kLength) return false;
    const std::size_t at = name.size() - kLength;
    if (name.compare(at, kMarkLength, kMark) != 0 || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    for (std::size_t i = at + kMarkLength; i < at + kMarkLength + 6; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// Whether the temporary at `path` is a regular file that no process is writing.
bool IsAbandoned(const std::string& path) {
#ifdef _WIN32
    // Its writer holds it open for writing and shares only reading and deleting, so this open,
    // which shares no writing, fails while it does.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool regular = GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    return regular;
#else
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    // Asked once the lock is had: a writer that removes its file and then lets go of the lock
    // (as an earlier output exchanged to a temporary's name is removed) may have done both since
    // the open, and a file no longer in the folder was not left behind.
    struct stat status;
    const bool unlocked = flock(fd, LOCK_SH | LOCK_NB) == 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                          status.st_nlink > 0;
    close(fd);
    return unlocked;
#endif
}

// How Replace() put a temporary in place.
enum class Replaced { no, renamed, exchanged };

// Puts the finished temporary in place of `path`, replacing whatever file or link is there. Where
// `exchange` is asked and the system can, the earlier file is exchanged to the temporary's name
// instead of being dropped, for the caller to remove. An errno value is left on failure.
Replaced Replace(const std::string& temporary, const std::string& path, [[maybe_unused]] bool exchange) {
#ifdef _WIN32
    if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return Replaced::renamed;
    errno = ErrnoFromWindows(GetLastError());
    return Replaced::no;
#else
    if (exchange && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // A rename never replaces a folder: one put at `path` since it was checked goes back.
        struct stat status;
        if (lstat(temporary.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return Replaced::exchanged;
        renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        errno = EISDIR;
        return Replaced::no;
    }
    // No earlier file now, or a file system that cannot exchange names.
    return std::rename(temporary.c_str(), path.c_str()) == 0 ? Replaced::renamed : Replaced::no;
#endif
}

int CloseDescriptor(int fd) {
#ifdef _WIN32
    return _close(fd) == 0 ? 0 : (errno ? errno : EIO);
#else
    // Linux releases the descriptor even when close reports an error: never retry it.
    return close(fd) == 0 || errno == EINTR ? 0 : errno;
#endif
}

}  // namespace

OutputFile::OutputFile(std::string path)
    : m_path(std::move(path)),
      m_buffer(new char[kBufferSize + kWriteAlignment]),
      m_cursor(m_buffer),
      m_end(m_buffer + kBufferSize + kWriteAlignment) {
    if (m_path.empty()) {
        Fail(ENOENT);
        return;
    }
    if (std::string refusal = RefusalOfTarget(m_path, m_replacing, m_earlierLarge, kLargeEarlierBytes);
        !refusal.empty()) {
        Fail(std::move(refusal));
        return;
    }
#ifndef _WIN32
    if (m_earlierLarge) Backstage::Get().Post([path = m_path] { DropCleanPages(path); });
#endif
    const std::size_t slash = m_path.find_last_of(kSeparators);
    const std::string folder = slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1);

    Temporaries& temporaries = InFlight();
    std::lock_guard lock(temporaries.mutex);
    bool shortName = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = ".quorvel-" + RandomLetters() + ".tmp";
        const std::string candidate = shortName ? folder + name : m_path + name;
        errno = 0;
        const int fd = CreateExclusively(candidate);
        if (fd >= 0) {
            m_fd = fd;
            m_temporaryPath = candidate;
            temporaries.paths.insert(candidate);
            return;
        }
        if (errno == ENAMETOOLONG && !shortName) {
            shortName = true;
            continue;
        }
        if (errno != EEXIST) break;
    }
    Fail(errno ? errno : EEXIST);
}

OutputFile::~OutputFile() {
    CloseAndRemoveTemporary();
    delete[] m_buffer;
}

std::string OutputFile::error() const {
    std::lock_guard lock(m_errorMutex);
    return m_error;
}

void OutputFile::Write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    if (size >= kDirectWriteFrom) {
        // Bytes that come in large pieces already (the text's chunks formatted on other threads,
        // the check image's compressed chunks) go to the system where they are, with what is
        // buffered; only the tail beyond the last alignment is copied, and waits.
#ifdef _WIN32
        // A buffered file has no gathering write here: the bytes that take what is buffered to an
        // alignment are copied after it instead, so that both writes end aligned.
        if (m_end - m_cursor < static_cast<std::ptrdiff_t>(kWriteAlignment)) Flush();
        const auto head = static_cast<std::size_t>(
            (kWriteAlignment - (m_sent + static_cast<std::size_t>(m_cursor - m_buffer)) % kWriteAlignment) %
            kWriteAlignment);
        std::memcpy(m_cursor, bytes, head);
        m_cursor += head;
        bytes += head;
        size -= head;
        FlushAll();
        const std::size_t keep = size % kWriteAlignment;
        Send(bytes, size - keep);
#else
        const std::size_t pending = static_cast<std::size_t>(m_cursor - m_buffer);
        const std::size_t keep = static_cast<std::size_t>((m_sent + pending + size) % kWriteAlignment);
        Send(m_buffer, pending, bytes, size - keep);
#endif
        std::memcpy(m_buffer, bytes + size - keep, keep);
        m_cursor = m_buffer + keep;
        return;
    }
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

void OutputFile::ReserveRoom([[maybe_unused]] std::uint64_t bytes) {
    // Not on Windows: Wine, where the Windows build is measured, has no allocation size for a
    // file (SetFileInformationByHandle with FileAllocationInfo fails as not implemented), and
    // setting the end of the file there only extends it sparsely: no room taken, nothing gained.
#ifndef _WIN32
    const std::uint64_t from = m_sent;
    if (m_fd < 0 || bytes <= from) return;
    int result;
    do result = fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(bytes - from));
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_reserved = bytes;
        return;
    }
    // A call that failed (a disk without the room, say) may have taken part of it: that goes back
    // at once, for the writes of this file and of others to use.
    if (errno != EOPNOTSUPP && errno != ENOSYS) GiveBackRoom();
#endif
}

void OutputFile::GiveBackRoom() {
#ifndef _WIN32
    // Blocks beyond a file's end are freed by truncating it to its own size. A failure leaves the
    // file's bytes as they are, only its blocks beyond them in use.
    int result;
    do result = ftruncate(m_fd, static_cast<off_t>(m_sent));
    while (result != 0 && errno == EINTR);
    m_reserved = 0;
#endif
}

void OutputFile::PrepareBuffer() {
    // A caller that fills the buffer in place fills all of it, again and again: at 256 pages,
    // faulting them in one at a time would cost the text's one serial stream 3 ms on the
    // benchmark's machine.
    m_bufferPrepared = true;
    PrepareForWriting(m_buffer, kBufferSize + kWriteAlignment);
}

void OutputFile::Flush() {
    const std::size_t pending = static_cast<std::size_t>(m_cursor - m_buffer);
    const std::size_t keep = static_cast<std::size_t>((m_sent + pending) % kWriteAlignment);
    if (keep >= pending) return;  // not one alignment reached: all of it waits
    Send(m_buffer, pending - keep);
    std::memmove(m_buffer, m_buffer + pending - keep, keep);
    m_cursor = m_buffer + keep;
}

void OutputFile::FlushAll() {
    const std::size_t pending = static_cast<std::size_t>(m_cursor - m_buffer);
    m_cursor = m_buffer;
    Send(m_buffer, pending);
}

void OutputFile::Send(const char* bytes, std::size_t pending, const char* more, std::size_t morePending) {
    [[maybe_unused]] bool waitedForRoom = false;
    while (m_fd >= 0 && pending + morePending > 0) {
        if (pending == 0) {
            std::swap(bytes, more);
            std::swap(pending, morePending);
        }
#ifdef _WIN32
        const unsigned part = pending < (1u << 30) ? static_cast<unsigned>(pending) : (1u << 30);
        const int written = _write(m_fd, bytes, part);
#else
        // Both pieces in one call.
        iovec pieces[2] = {{const_cast<char*>(bytes), pending}, {const_cast<char*>(more), morePending}};
        const ssize_t written = writev(m_fd, pieces, morePending > 0 ? 2 : 1);
        if (written < 0 && errno == EINTR) continue;
        // A disk may be full only until the earlier files that replacing outputs leave behind
        // are gone: then it is as full as it would be had the renames dropped them.
        if (written < 0 && (errno == ENOSPC || errno == EDQUOT) && !waitedForRoom) {
            const int full = errno;
            waitedForRoom = true;
            if (Backstage::Get().Drain()) continue;
            errno = full;
        }
#endif
        if (written <= 0) {
            Fail(written < 0 && errno ? errno : EIO);
            return;
        }
        m_sent += static_cast<std::uint64_t>(written);
#ifndef _WIN32
        if (m_replacing && m_sent - m_writebackFrom >= kWritebackStep) {
            StartWritebackBackstage(m_fd, m_writebackFrom, m_sent - m_writebackFrom);
            m_writebackFrom = m_sent;
        }
#endif
        std::size_t done = static_cast<std::size_t>(written);
        const std::size_t first = std::min(done, pending);
        bytes += first;
        pending -= first;
        done -= first;
        more += done;
        morePending -= done;
    }
}

bool OutputFile::Close() {
    if (m_fd < 0) return ok();
    FlushAll();  // a failure here has already removed the temporary
    if (m_fd < 0) return false;
    if (m_reserved > m_sent) GiveBackRoom();
#ifndef _WIN32
    // The file's blocks are allocated and on their way to the disk before it takes the earlier
    // file's place, so that a system that stops soon after keeps one or the other whole: what
    // ext4 does itself when a rename replaces a file, and what an exchange of names leaves out.
    // Most of the file is on its way already, started on a Backstage thread as it grew.
    if (m_replacing) sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    const int closeError = CloseDescriptor(m_fd);
    m_fd = -1;
    if (closeError != 0) RecordFailure(closeError);
    if (!ok()) {
        CloseAndRemoveTemporary();
        return false;
    }
#ifndef _WIN32
    // The earlier file stays open and locked from before it takes the temporary's name until it
    // is removed, so that no count of abandoned temporaries takes it for one.
    int earlier = -1;
    if (m_replacing) {
        earlier = open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (earlier >= 0) flock(earlier, LOCK_EX | LOCK_NB);
    }
#endif
    Temporaries& temporaries = InFlight();
    std::unique_lock lock(temporaries.mutex);
    const Replaced replaced = Replace(m_temporaryPath, m_path, m_replacing);
    if (replaced == Replaced::no) {
        RecordFailure(errno ? errno : EIO);
        std::remove(m_temporaryPath.c_str());
    }
    if (replaced != Replaced::exchanged) temporaries.Unlist(m_temporaryPath);
    lock.unlock();
#ifndef _WIN32
    // The earlier file, now under the temporary's name and still listed, goes: beside what comes
    // next where it is large, as its cached pages and blocks take a while to free (20 ms for
    // 232 MB here), at once otherwise.
    if (replaced == Replaced::exchanged) {
        auto removeEarlier = [earlier, path = m_temporaryPath] {
            unlink(path.c_str());
            if (earlier >= 0) close(earlier);
            Temporaries& temporaries = InFlight();
            std::lock_guard lock(temporaries.mutex);
            temporaries.Unlist(path);
        };
        if (m_earlierLarge)
            Backstage::Get().Post(std::move(removeEarlier));
        else
            removeEarlier();
    } else if (earlier >= 0) {
        close(earlier);
    }
#endif
    m_temporaryPath.clear();
    return ok();
}

void OutputFile::RecordFailure(int errorNumber) {
    // The temporary stays open until Close() or Discard() removes it.
    std::lock_guard lock(m_errorMutex);
    if (m_error.empty()) m_error = SystemErrorText(errorNumber);
    m_failed = true;
}

void OutputFile::Discard() {
    m_cursor = m_buffer;
    CloseAndRemoveTemporary();
}

void OutputFile::Fail(int errorNumber) { Fail(SystemErrorText(errorNumber)); }

void OutputFile::Fail(std::string reason) {
    {
        std::lock_guard lock(m_errorMutex);
        if (m_error.empty()) m_error = std::move(reason);
        m_failed = true;
    }
    // Keep accepting writes into the buffer, but stop sending them to the system: the output is
    // lost either way.
    CloseAndRemoveTemporary();
}

void OutputFile::CloseAndRemoveTemporary() {
    if (m_fd >= 0) {
        CloseDescriptor(m_fd);
        m_fd = -1;
    }
    if (m_temporaryPath.empty()) return;
    Temporaries& temporaries = InFlight();
    std::lock_guard lock(temporaries.mutex);
    std::remove(m_temporaryPath.c_str());
    temporaries.Unlist(m_temporaryPath);
    m_temporaryPath.clear();
}

std::size_t OutputFile::CountAbandonedTemporaries(const std::string& folder) {
    const std::string prefix = folder == "." ? std::string() : folder;
    std::size_t count = 0;
#ifdef _WIN32
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsTemporaryName(found.cFileName) &&
            IsAbandoned(prefix + found.cFileName))
            ++count;
    } while (FindNextFileA(search, &found));
    FindClose(search);
#else
    DIR* entries = opendir(prefix.empty() ? "." : prefix.c_str());
    if (!entries) return 0;
    while (const dirent* entry = readdir(entries))
        if (IsTemporaryName(entry->d_name) && IsAbandoned(prefix + entry->d_name)) ++count;
    closedir(entries);
#endif
    return count;
}

void OutputFile::FinishRemovingEarlierFiles() {
#ifndef _WIN32
    Backstage::Get().Drain();
#endif
}

void OutputFile::AbandonAllForExit() {
    Temporaries& temporaries = InFlight();
    // Taken and never given back: whoever would create or rename a temporary now waits until
    // the process is gone.
    temporaries.mutex.lock();
    for (const std::string& path : temporaries.paths) std::remove(path.c_str());
    temporaries.paths.clear();
}

}  // namespace quorvel
