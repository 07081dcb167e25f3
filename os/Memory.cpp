#include "os/Memory.h"

#include <cstdint>

#ifdef _WIN32
#include "os/WindowsApi.h"
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorvel {

namespace {

std::uintptr_t PageSize() {
#ifdef _WIN32
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
#else
    return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

void PrepareForWriting(void* memory, std::size_t size) noexcept {
    static const std::uintptr_t page = PageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + size) / page * page;
    if (end <= first) return;
    void* const pages = reinterpret_cast<void*>(first);
#if defined(MADV_POPULATE_WRITE)
    madvise(pages, end - first, MADV_POPULATE_WRITE);
#elif defined(_WIN32)
    // Locked, the pages are made present at once; unlocked, they stay so. Where the lock is
    // refused (beyond the process's working set) nothing has changed.
    if (VirtualLock(pages, end - first)) VirtualUnlock(pages, end - first);
#else
    (void)pages;
#endif
}

}  // namespace quorvel
