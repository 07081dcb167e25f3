// A mutex and a condition variable for work handed between threads many times a frame.
//
// On Windows the standard ones of this toolchain (GCC's POSIX thread model, over winpthreads)
// wait and wake through the kernel's events and semaphores: under Wine, a round trip to its
// server each. The system's slim reader/writer lock and condition variable stay in user space
// until a thread must sleep. Elsewhere these are the standard ones.
#pragma once

#include <mutex>

#ifdef _WIN32
#include "os/WindowsApi.h"
#else
#include <condition_variable>
#endif

namespace quorvel {

#ifdef _WIN32
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept { AcquireSRWLockExclusive(&m_lock); }
    bool try_lock() noexcept { return TryAcquireSRWLockExclusive(&m_lock) != 0; }
    void unlock() noexcept { ReleaseSRWLockExclusive(&m_lock); }

private:
    friend class ConditionVariable;
    SRWLOCK m_lock = SRWLOCK_INIT;
};

// A wait may end without a notification, as the standard one's may: wait in a loop, or with a
// predicate.
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void wait(std::unique_lock<Mutex>& lock) noexcept {
        SleepConditionVariableSRW(&m_condition, &lock.mutex()->m_lock, INFINITE, 0);
    }
    template <typename Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    void notify_one() noexcept { WakeConditionVariable(&m_condition); }
    void notify_all() noexcept { WakeAllConditionVariable(&m_condition); }

private:
    CONDITION_VARIABLE m_condition = CONDITION_VARIABLE_INIT;
};
#else
using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;
#endif

}  // namespace quorvel
