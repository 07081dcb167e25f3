/*
 * Passes tasks from posting threads to workers through one queue, with m_mutex guarding the queue,
 * the busy count and the stop flag. Post queues a task or runs it in place, Serve takes the oldest
 * first, and Stop lets the queue empty before joining.
 */
#include "os/Backstage.h"

#ifndef _WIN32
#include <system_error>
#include <utility>

#include <unistd.h>

namespace quorvel {

Backstage::Backstage() : m_process(getpid()) {}

Backstage& Backstage::Get() {
    static Backstage* backstage = new Backstage;
    static const struct StopAtExit {
        ~StopAtExit() { backstage->Stop(); }
    } stopAtExit;
    return *backstage;
}

void Backstage::Post(std::function<void()> task) {
    if (getpid() != m_process) {
        task();
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        if (!m_stopping && m_tasks.size() < kMostWaiting) {
            // With one thread busy and nothing waiting, 0 + 1 >= 1 starts a second.
            if (m_tasks.size() + m_busy >= m_threads.size() && m_threads.size() < kMostThreads) {
                try {
                    m_threads.emplace_back([this] { Serve(); });
                } catch (const std::system_error&) {
                    // No thread to be had: those there are do the task, or this one.
                }
            }
            if (!m_threads.empty()) {
                m_tasks.push_back(std::move(task));
                m_changed.notify_one();
                return;
            }
        }
    }
    task();
}

bool Backstage::Drain() {
    if (getpid() != m_process) return false;
    std::unique_lock lock(m_mutex);
    if (m_tasks.empty() && m_busy == 0) return false;
    // A task on a worker must not wait here: its own count in m_busy would never drop.
    m_idle.wait(lock, [this] { return m_tasks.empty() && m_busy == 0; });
    return true;
}

void Backstage::Stop() {
    if (getpid() != m_process) return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
    }
    // Joined without the lock, which Serve needs to finish; m_stopping already keeps Post from
    // adding threads.
    for (std::thread& thread : m_threads) thread.join();
}

void Backstage::Serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_tasks.empty()) return;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // Counted before the lock is released, so Drain cannot miss a task already off the queue.
        ++m_busy;
        lock.unlock();
        task();
        lock.lock();
        --m_busy;
        if (m_tasks.empty() && m_busy == 0) m_idle.notify_all();
    }
}

}  // namespace quorvel
#endif
