// Splitting the pixels of one output among several threads.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace quorvel {

// Runs work(part, first, count) for `parts` contiguous ranges that together cover `total`
// items in order, part 0 on the calling thread and each other part on a thread of its own, and
// returns when all are done.
template <typename Work>
void ForEachPart(std::size_t total, unsigned parts, Work work) {
    std::vector<std::thread> threads;
    for (unsigned part = 1; part < parts; ++part) {
        const std::size_t first = total * part / parts;
        const std::size_t last = total * (part + 1) / parts;
        threads.emplace_back(work, part, first, last - first);
    }
    work(0u, std::size_t{0}, total / parts);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace quorvel
