// Fork-join: splitting one piece of work, such as the pixels of one output, among several threads
// and waiting for all of them.
#pragma once

#include "os/Processors.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel {

// The number of cores this process may use, at least 1.
inline unsigned HardwareCores() { return UsableProcessors(); }

// How many parts are worth making of `items` for at most `threads` threads: never more than
// `cores`, and never so many that a part holds fewer than `minPartItems` items (below that, a
// thread costs more than it saves). At least 1.
inline unsigned PlanParts(std::size_t items, unsigned threads, std::size_t minPartItems,
                          unsigned cores = HardwareCores()) {
    const std::size_t byItems = minPartItems > 0 ? items / minPartItems : items;
    const std::size_t parts = std::min<std::size_t>({threads, cores, byItems});
    return parts > 0 ? static_cast<unsigned>(parts) : 1u;
}

// Runs work(part, first, count) for `parts` contiguous ranges that together cover `total`
// items in order, part 0 on the calling thread and each other part on a thread of its own, and
// returns when all are done. A part whose thread cannot be started runs on the calling thread
// instead, after part 0. When work throws, on any thread, the first exception is rethrown here
// once every part has ended; the other parts still run.
template <typename Work>
void ForkJoin(std::size_t total, unsigned parts, Work work) {
    if (parts == 0) parts = 1;
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto run = [&](unsigned part) noexcept {
        const std::size_t first = total * part / parts;
        const std::size_t last = total * (part + 1) / parts;
        try {
            work(part, first, last - first);
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };

    {
        // The jthreads join as this block ends, so no thread outlives what it uses above and
        // every part has ended before a failure is rethrown.
        std::vector<std::jthread> threads;
        unsigned started = 1;
        try {
            threads.reserve(parts - 1);
            for (; started < parts; ++started) threads.emplace_back(run, started);
        } catch (...) {
            // No thread (or no room to keep one): the parts not started run below.
        }
        run(0);
        for (unsigned part = started; part < parts; ++part) run(part);
    }
    if (failure) std::rethrow_exception(failure);
}

// What to report for an output whose parts ended in `error`: the system's words where there are
// some ("Cannot allocate memory", "Resource temporarily unavailable"), else the exception's.
inline std::string PartFailureReason(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) return std::generic_category().message(ENOMEM);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace quorvel
