// Starting threads where the system lets us, and doing the work anyway where it does not.
#pragma once

#include "os/Processors.h"

#include <exception>
#include <functional>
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

// Threads that work done in pieces may borrow. The work is a task that takes pieces from a list
// shared by all who run it and returns once none is left, so that a thread that comes late finds
// nothing and goes; it throws nothing.
class ThreadLender {
public:
    virtual ~ThreadLender() = default;
    // Runs `task` on the calling thread and on up to `extra` more threads at once; returns once
    // every run of it has returned.
    virtual void Run(const std::function<void()>& task, unsigned extra) = 0;
};

// Lends threads started for the occasion (as many as the system gives).
class NewThreads final : public ThreadLender {
public:
    void Run(const std::function<void()>& task, unsigned extra) override {
        // The jthreads join as this block ends.
        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(extra);
            for (unsigned i = 0; i < extra; ++i) helpers.emplace_back(task);
        } catch (const std::exception&) {}
        task();
    }
};

}  // namespace quorvel
