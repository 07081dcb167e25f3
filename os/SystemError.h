// The system's words for an error.
#pragma once

#include <exception>
#include <string>

namespace quorvel {

// The system's text for an errno value, as strerror gives it but safe to call from any thread.
std::string SystemErrorText(int errorNumber);

// What to report for work that ended in `error`: the system's words where there are some
// ("Cannot allocate memory", "Resource temporarily unavailable"), else the exception's.
std::string FailureReason(const std::exception& error);

#ifdef _WIN32
// The errno value nearest to a Windows error code (GetLastError()).
int ErrnoFromWindows(unsigned long code);
#endif

}  // namespace quorvel
