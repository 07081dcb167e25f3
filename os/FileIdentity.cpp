/*
 * Turns paths into string keys, so that different spellings of one existing folder compare equal
 * as text. PlaceKeys::Of splits a path, gets the folder's key through OfFolder and appends the
 * name; OfFolder asks ExistingFileKey first and turns to SpelledFolderKey when that comes back
 * empty. The prefixes "id:" and "path:" keep the two kinds of key from matching each other.
 * IsSystemFolder stands apart and uses no keys.
 */
#include "os/FileIdentity.h"

#include <cstdio>
#include <vector>

#ifdef _WIN32
#include "os/WindowsApi.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#endif

namespace quorvel {

#ifdef _WIN32
namespace {
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string FoldCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string ExistingFileKey(const std::string& path) {
    // Folders open only with backup semantics; no access beyond the attributes is asked for.
    const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) return {};
    char key[64];
    // At most 3 + 3 * 8 hex digits + 2 colons = 29 characters, so the buffer cannot cut a key
    // short.
    std::snprintf(key, sizeof key, "id:%lx:%lx:%lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return key;
}

std::string SpelledFolderKey(const std::string& folder) {
    std::vector<char> full(32768);
    const DWORD length = GetFullPathNameA(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // When the buffer is too small the call returns the size it needs, so a length that large
    // means `full` holds no path.
    if (length == 0 || length >= full.size()) return "path:" + FoldCase(folder);
    return "path:" + FoldCase(std::string(full.data(), length));
}
#else
namespace {
bool IsSeparator(char c) { return c == '/'; }
}  // namespace

std::string FoldCase(std::string text) { return text; }

std::string ExistingFileKey(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {};
    return "id:" + std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(status.st_ino));
}

std::string SpelledFolderKey(const std::string& folder) {
    std::string full = folder;
    if (full.empty() || full[0] != '/') {
        // With "/work" current, "out/" becomes "path:/work/out/"; "." and ".." are not resolved,
        // and if getcwd fails the relative spelling stands.
        char here[4096];
        if (getcwd(here, sizeof here)) full = std::string(here) + "/" + full;
    }
    return "path:" + full;
}
#endif

std::pair<std::string, std::string> SplitFolder(const std::string& path) {
    // Stops just past the last separator: 4 for "dir/a.exr", while "dir/" leaves an empty name.
    std::size_t cut = path.size();
    while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
#ifdef _WIN32
    if (cut == 0 && path.size() >= 2 && path[1] == ':') cut = 2;  // "C:a.exr": in drive C's folder
#endif
    if (cut == 0) return {".", path};
    return {path.substr(0, cut), path.substr(cut)};
}

std::string PlaceKeys::Of(const std::string& path) {
    const auto [folder, name] = SplitFolder(path);
    return OfFolder(folder) + "|" + FoldCase(name);
}

const std::string& PlaceKeys::OfFolder(const std::string& folder) {
    // The first answer is kept, even if the folder is created later. Map entries do not move, so
    // the returned reference outlives later insertions.
    auto [at, isNew] = m_folders.try_emplace(folder);
    if (isNew) {
        at->second = ExistingFileKey(folder);
        if (at->second.empty()) at->second = SpelledFolderKey(folder);
    }
    return at->second;
}

bool IsSystemFolder(const std::string& folder) {
#ifdef _WIN32
    (void)folder;
    return false;
#else
    struct stat status {};
    struct stat devices {};
    if (stat(folder.c_str(), &status) != 0) return false;
    // Compared by device and inode, so another spelling of /dev or a link to it matches too, but
    // folders below it do not.
    if (stat("/dev", &devices) == 0 && status.st_dev == devices.st_dev && status.st_ino == devices.st_ino) return true;
#ifdef __linux__
    struct statfs fileSystem {};
    if (statfs(folder.c_str(), &fileSystem) != 0) return false;
    const auto type = static_cast<unsigned long>(fileSystem.f_type);
    return type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC || type == DEVPTS_SUPER_MAGIC;
#else
    return false;
#endif
#endif
}

}  // namespace quorvel
