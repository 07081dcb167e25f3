// A few threads that do the system's slow part of replacing files beside the threads that write
// them (POSIX only).
#pragma once

#ifndef _WIN32
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace quorvel {

// The process's threads for work no caller waits for: starting the writeback of a file as it
// grows, dropping pages, removing a file once another has taken its place. A thread is started
// when a task finds the others busy, up to kMostThreads. A task that finds kMostWaiting waiting
// is done by its caller instead, so the threads never fall far behind. Tasks still waiting at
// exit are done before the process ends, as the threads are joined; a task that comes later is
// done by its caller, and so is every task in a child process forked from this one, which has
// none of its threads. Tasks must not throw.
class Backstage {
public:
    // The process's own: never destroyed, as threads may outlive main; stopped at exit.
    static Backstage& Get();

    void Post(std::function<void()> task);

    // Returns once every task posted before is done; false at once if none was left.
    bool Drain();

private:
    static constexpr std::size_t kMostWaiting = 4;
    // An output's writeback, and the dropping of pages or the removal of the earlier file of
    // another, at once.
    static constexpr std::size_t kMostThreads = 3;

    Backstage();
    // Does what waits, then ends the threads.
    void Stop();
    void Serve();

    const pid_t m_process;  // whose threads these are
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_busy = 0;  // threads doing a task
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace quorvel
#endif
