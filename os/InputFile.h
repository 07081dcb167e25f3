// An input file opened once, read at any offset, and checked for changes before its results count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel {

// The file's identity and state at one moment: which file it is (device and inode; on Windows
// the volume serial number and file index), its size and its last modification time.
struct InputFileState {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const InputFileState&) const = default;
};

// What names one version of a file's contents, for telling whether outputs were made from it:
// its state at open and its last change time (of its contents or of its record: a copy that
// set an older modification time, `cp -p`, still has a new one; on Windows the change time of
// its basic information).
struct InputFileStamp {
    InputFileState state;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
};

// One input, opened once for reading; every reader of the file reads through it, so that they
// all see the same file. A name that is not a regular file (a named pipe, a device, a socket, a
// folder) is refused without blocking: it is opened without waiting for a writer, and never read.
// Reads are positional and may come from several threads at once.
class InputFile {
public:
    // Opens `path` (a narrow name, on Windows in the system's code page, as every other file call
    // takes it). Null when it cannot be read, with `error` set to the system's reason ("No such
    // file or directory", "Is a directory", "Not a regular file (a named pipe)"), and
    // `*notRegular`, when given, set to whether it was refused for its kind.
    static std::unique_ptr<InputFile> Open(const std::string& path, std::string& error, bool* notRegular = nullptr);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& path() const { return m_path; }
    // The size at open.
    std::uint64_t Size() const { return m_atOpen.size; }
    // The file's stamp at open.
    InputFileStamp Stamp() const { return {m_atOpen, m_changedAtOpen[0], m_changedAtOpen[1]}; }

    // Reads up to `count` bytes at byte `offset`; the count read (less only at the end of the
    // file), or -1 on a read error.
    std::int64_t ReadAt(void* buffer, std::uint64_t count, std::uint64_t offset) const;

    // True when the file is no longer as it was at open: written to since (its size or
    // modification time differ) or another file put in its place under its name. A rewrite that
    // keeps the size, within the same tick of the file system's clock as the modification before
    // it, cannot be told apart; nor can a rewrite that sets the modification time back.
    bool Changed() const;

private:
    InputFile() = default;
    bool StateNow(InputFileState& state) const;

    std::string m_path;
    InputFileState m_atOpen;
    std::int64_t m_changedAtOpen[2] = {0, 0};  // seconds, nanoseconds
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

}  // namespace quorvel
