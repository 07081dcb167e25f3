/*
 * Counts the processors open to the caller: the affinity mask decides, the machine's own count
 * stands in when the mask gives nothing, and the result is at least 1.
 */
#include "os/Processors.h"

#include <thread>

#ifdef _WIN32
#include "os/WindowsApi.h"
#else
#include <sched.h>

#include <cerrno>
#include <cstddef>
#endif

namespace quorvel {

namespace {

unsigned AffinityCount() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    unsigned count = 0;
    // Each turn clears the lowest set bit, so a mask of 1011 in binary counts 3.
    for (; process != 0; process &= process - 1) ++count;
    return count;
#elif defined(__linux__)
    // A mask as large as the kernel's: machines of more than CPU_SETSIZE (1024) CPUs exist.
    for (int size = CPU_SETSIZE; size <= 1 << 20; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const bool got = sched_getaffinity(0, bytes, set) == 0;
        const int count = got ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got) return static_cast<unsigned>(count);
        // EINVAL means the mask was smaller than the kernel's: double it and ask again.
        if (errno != EINVAL) return 0;
    }
    return 0;
#else
    return 0;
#endif
}

}  // namespace

unsigned UsableProcessors() {
    if (const unsigned allowed = AffinityCount(); allowed > 0) return allowed;
    const unsigned all = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown.
    return all > 0 ? all : 1;
}

}  // namespace quorvel
