// Starting threads where the system lets us, and doing the work anyway where it does not.
#pragma once

#include "os/Processors.h"

#include <thread>
#include <utility>
#include <vector>

namespace quorvel {

// The number of cores this process may use, at least 1.
inline unsigned HardwareCores() { return UsableProcessors(); }

// Runs `work` on a thread of its own, kept in `threads` (whose jthreads join as they are
// destroyed); when no thread can be started, or there is no room to keep one, runs it on the
// calling thread instead, before returning. Either way `work` runs exactly once; what it throws
// on a thread of its own ends the process, so it should throw nothing.
template <typename Work>
void StartThreadOrRunHere(std::vector<std::jthread>& threads, Work&& work) {
    try {
        threads.emplace_back(work);
        return;
    } catch (...) {
        // No thread (or no room to keep one): the work is done here.
    }
    std::forward<Work>(work)();
}

}  // namespace quorvel
