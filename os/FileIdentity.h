// Identities for telling whether two paths name the same file, or would once it exists.
//
// An existing file or folder is known by what the system identifies it by: its device and inode,
// or on Windows its volume's serial number and its file index. A path the system cannot find is
// known by its folder's identity and its own name, and a folder the system cannot find either by
// its full path as spelled.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace quorvel {

// `text` as the system compares names: unchanged on POSIX systems, on Windows with its ASCII
// letters in upper case (names there are compared without regard to case).
std::string FoldCase(std::string text);

// The identity of the existing file or folder at `path`, or empty when the system cannot find it.
std::string ExistingFileKey(const std::string& path);

// The identity of `folder` by its full path as spelled, for a folder the system cannot find.
std::string SpelledFolderKey(const std::string& folder);

// The folder part of `path`, its last separator kept ("dir/" for "dir/a.exr", "/" for "/a"),
// or "." when it has none; and the name after it.
std::pair<std::string, std::string> SplitFolder(const std::string& path);

// The identities of the places paths name: a path's folder's identity and its own name, whether
// or not a file is there (ExistingFileKey tells the file itself). Each folder's identity is asked
// of the system once: the paths of a batch are mostly in a few folders, and the question can be
// slow (on a network share; under Wine, whose volume serial numbers come from a service of its
// own, 0.7 ms each).
class PlaceKeys {
public:
    std::string Of(const std::string& path);
    // The identity of `folder`: ExistingFileKey's, or SpelledFolderKey's when it cannot be found.
    const std::string& OfFolder(const std::string& folder);

private:
    std::map<std::string, std::string> m_folders;
};

// Whether `folder` holds devices or processes rather than files, so that nothing may be
// written there: /dev itself (where /dev/stdin would put its outputs), or a folder of the proc,
// sysfs or devpts file systems (/dev/fd/3 is /proc/self/fd/3). /dev/shm and the like, ordinary
// memory file systems, are not. Never on Windows.
bool IsSystemFolder(const std::string& folder);

}  // namespace quorvel
