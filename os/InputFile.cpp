#include "os/InputFile.h"

#include "os/SystemError.h"

#include <cerrno>
#include <limits>

#ifdef _WIN32
#include "os/WindowsApi.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvel {

namespace {

#ifndef _WIN32
// Why a file of this kind is not read: only regular files are, since a named pipe or a device
// would block a batch or never end, and a socket cannot be read at all.
std::string RefusalOfKind(mode_t mode) {
    if (S_ISDIR(mode)) return SystemErrorText(EISDIR);
    if (S_ISFIFO(mode)) return "Not a regular file (a named pipe)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "Not a regular file (a device)";
    if (S_ISSOCK(mode)) return "Not a regular file (a socket)";
    if (!S_ISREG(mode)) return "Not a regular file";
    return {};
}

InputFileState StateOf(const struct stat& status) {
    InputFileState state;
    state.device = static_cast<std::uint64_t>(status.st_dev);
    state.file = static_cast<std::uint64_t>(status.st_ino);
    state.size = static_cast<std::uint64_t>(status.st_size);
    state.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    state.modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    return state;
}
#else
// A file time of Windows (100 ns ticks since 1601) as seconds and nanoseconds.
void SplitTicks(std::uint64_t ticks, std::int64_t& seconds, std::int64_t& nanoseconds) {
    seconds = static_cast<std::int64_t>(ticks / 10000000);
    nanoseconds = static_cast<std::int64_t>(ticks % 10000000) * 100;
}
#endif

}  // namespace

#ifdef _WIN32

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, std::string& error, bool* notRegular) {
    if (notRegular) *notRegular = false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = SystemErrorText(EISDIR);
        if (notRegular) *notRegular = true;
        return nullptr;
    }
    // Others may go on reading, writing and deleting it, as they may while any program reads a file.
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = SystemErrorText(path.empty() ? ENOENT : ErrnoFromWindows(GetLastError()));
        return nullptr;
    }
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        CloseHandle(handle);
        error = type == FILE_TYPE_PIPE ? "Not a regular file (a named pipe)" : "Not a regular file (a device)";
        if (notRegular) *notRegular = true;
        return nullptr;
    }
    std::unique_ptr<InputFile> file(new InputFile);
    file->m_path = path;
    file->m_handle = handle;
    if (!file->StateNow(file->m_atOpen)) {
        error = SystemErrorText(ErrnoFromWindows(GetLastError()));
        return nullptr;
    }
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        SplitTicks(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart), file->m_changedAtOpen[0],
                   file->m_changedAtOpen[1]);
    }
    return file;
}

InputFile::~InputFile() {
    if (m_handle) CloseHandle(static_cast<HANDLE>(m_handle));
}

std::int64_t InputFile::ReadAt(void* buffer, std::uint64_t count, std::uint64_t offset) const {
    std::uint64_t done = 0;
    while (done < count) {
        const DWORD part = static_cast<DWORD>(count - done < (1u << 30) ? count - done : (1u << 30));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((offset + done) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD read = 0;
        if (!ReadFile(static_cast<HANDLE>(m_handle), static_cast<char*>(buffer) + done, part, &read, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (read == 0) break;
        done += read;
    }
    return static_cast<std::int64_t>(done);
}

bool InputFile::StateNow(InputFileState& state) const {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(static_cast<HANDLE>(m_handle), &information)) return false;
    state.device = information.dwVolumeSerialNumber;
    state.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    state.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    const std::uint64_t ticks = (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                                information.ftLastWriteTime.dwLowDateTime;
    SplitTicks(ticks, state.modifiedSeconds, state.modifiedNanoseconds);
    return true;
}

bool InputFile::Changed() const {
    // The handle's file is the one opened: only its size and modification time can have changed,
    // and they are asked without its volume's serial number (which Wine's service for volumes
    // gives at 0.7 ms a question).
    const HANDLE handle = static_cast<HANDLE>(m_handle);
    FILE_STANDARD_INFO standard;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return true;
    InputFileState now = m_atOpen;
    now.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    SplitTicks(static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart), now.modifiedSeconds, now.modifiedNanoseconds);
    if (!(now == m_atOpen)) return true;
    // Another file under the name: opened again to ask it which it is.
    const HANDLE other = CreateFileA(m_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;  // gone: what was read was still one file
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(other, &information) != 0;
    CloseHandle(other);
    if (!known) return false;
    const std::uint64_t index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return information.dwVolumeSerialNumber != m_atOpen.device || index != m_atOpen.file;
}

#else

std::unique_ptr<InputFile> InputFile::Open(const std::string& path, std::string& error, bool* notRegular) {
    if (notRegular) *notRegular = false;
    // Without waiting for a writer at a named pipe; its kind is refused right after.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int openError = errno;
        // A socket cannot be opened at all ("No such device or address"): said as what it is.
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            error = RefusalOfKind(status.st_mode);
            if (notRegular) *notRegular = true;
        } else {
            error = SystemErrorText(openError);
        }
        return nullptr;
    }
    std::unique_ptr<InputFile> file(new InputFile);
    file->m_path = path;
    file->m_fd = fd;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        error = SystemErrorText(errno);
        return nullptr;
    }
    if (error = RefusalOfKind(status.st_mode); !error.empty()) {
        if (notRegular) *notRegular = true;
        return nullptr;
    }
    // Reads of a regular file never block for long, but they should wait rather than fail.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = SystemErrorText(errno);
        return nullptr;
    }
    file->m_atOpen = StateOf(status);
    file->m_changedAtOpen[0] = static_cast<std::int64_t>(status.st_ctim.tv_sec);
    file->m_changedAtOpen[1] = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    return file;
}

InputFile::~InputFile() {
    if (m_fd >= 0) close(m_fd);
}

std::int64_t InputFile::ReadAt(void* buffer, std::uint64_t count, std::uint64_t offset) const {
    constexpr std::uint64_t kLargest = std::uint64_t{1} << 30;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return -1;
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t part = count - done < kLargest ? count - done : kLargest;
        const ssize_t read = pread(m_fd, static_cast<char*>(buffer) + done, static_cast<std::size_t>(part),
                                   static_cast<off_t>(offset + done));
        if (read < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (read == 0) break;
        done += static_cast<std::uint64_t>(read);
    }
    return static_cast<std::int64_t>(done);
}

bool InputFile::StateNow(InputFileState& state) const {
    struct stat status;
    if (fstat(m_fd, &status) != 0) return false;
    state = StateOf(status);
    return true;
}

bool InputFile::Changed() const {
    InputFileState now;
    if (!StateNow(now) || !(now == m_atOpen)) return true;
    struct stat named;
    if (stat(m_path.c_str(), &named) != 0) return false;  // gone: what was read was still one file
    return static_cast<std::uint64_t>(named.st_dev) != m_atOpen.device ||
           static_cast<std::uint64_t>(named.st_ino) != m_atOpen.file;
}

#endif

}  // namespace quorvel
