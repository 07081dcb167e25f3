/*
 * Words errors for reports: errno values through the generic category, exceptions by their type,
 * Windows codes by mapping them to errno first.
 */
#include "os/SystemError.h"

#include <cerrno>
#include <new>
#include <system_error>

#ifdef _WIN32
#include "os/WindowsApi.h"
#endif

namespace quorvel {

std::string SystemErrorText(int errorNumber) { return std::error_code(errorNumber, std::generic_category()).message(); }

std::string FailureReason(const std::exception& error) {
    // An allocation failure carries no code, so it is given ENOMEM's text rather than what(),
    // whose wording depends on the library.
    if (dynamic_cast<const std::bad_alloc*>(&error)) return SystemErrorText(ENOMEM);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

#ifdef _WIN32
int ErrnoFromWindows(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    // Also taken for code 0, so the result is never 0.
    default: return EIO;
    }
}
#endif

}  // namespace quorvel
