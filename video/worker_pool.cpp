// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/worker_pool.h"

#include <cassert>
#include <chrono>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <system_error>

namespace kestrel {

namespace {

// How long a thread spins for a hand-over before it sleeps: about the time
// of a few macroblock rows.
constexpr std::chrono::microseconds kSpinTime{50};

void cpuRelax()
{
#if defined(__SSE2__)
    _mm_pause();
#endif
}

} // namespace

template <class Ready> bool WorkerPool::spinFor(Ready ready)
{
    const auto end = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int n = 0; n < 64; ++n) {
            if (ready())
                return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= end)
            return ready();
    }
}

WorkerPool::WorkerPool(int workers)
{
    m_threads.reserve(std::size_t(workers > 0 ? workers : 0));
    for (int n = 0; n < workers; ++n) {
        try {
            m_threads.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
            break; // fewer workers do the same work
        }
    }
}

void WorkerPool::addWorkers(int count)
{
    if (m_threads.empty())
        return;
    for (int n = 0; n < count; ++n) {
        try {
            m_threads.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
            return;
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard lock(m_mutex);
        // Set under the mutex, so a worker cannot find it false, miss the notify and then sleep
        // for good.
        m_stopping = true;
        m_posts.fetch_add(1, std::memory_order_release);
    }
    m_work.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void WorkerPool::post(Task& task)
{
    if (m_threads.empty()) {
        task.run(task.arg);
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        assert(m_pendingCount < kMaxPending && task.m_finished);
        task.m_shared = false;
        task.m_finished = false;
        task.m_done.store(false, std::memory_order_relaxed);
        m_pending[m_pendingCount++] = &task;
        m_posts.fetch_add(1, std::memory_order_release);
    }
    m_work.notify_one();
}

void WorkerPool::wait(Task& task)
{
    spinFor([&] { return task.m_done.load(std::memory_order_acquire); });
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return task.m_finished; });
}

void WorkerPool::share(Task& task)
{
    if (m_threads.empty())
        return;
    {
        const std::lock_guard lock(m_mutex);
        assert(m_pendingCount < kMaxPending);
        task.m_shared = true;
        task.m_serial = ++m_serial;
        m_pending[m_pendingCount++] = &task;
        m_posts.fetch_add(1, std::memory_order_release);
    }
    m_work.notify_all();
}

void WorkerPool::unshare(Task& task)
{
    if (m_threads.empty())
        return;
    {
        const std::lock_guard lock(m_mutex);
        remove(task);
        if (task.m_active == 0)
            return;
    }
    spinFor([&] { return task.m_done.load(std::memory_order_acquire); });
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return task.m_active == 0; });
}

void WorkerPool::remove(Task& task)
{
    for (int n = 0; n < m_pendingCount; ++n) {
        if (m_pending[n] == &task) {
            for (int k = n + 1; k < m_pendingCount; ++k)
                m_pending[k - 1] = m_pending[k];
            m_pending[--m_pendingCount] = nullptr;
            return;
        }
    }
}

// The oldest task this worker may run: a single task (taken off the list),
// or a shared one it has not joined yet.
WorkerPool::Task* WorkerPool::pick(std::uint64_t* sharedSeen)
{
    for (int n = 0; n < m_pendingCount; ++n) {
        Task* task = m_pending[n];
        if (!task->m_shared) {
            remove(*task);
            return task;
        }
        if (task->m_serial > *sharedSeen) {
            *sharedSeen = task->m_serial;
            return task;
        }
    }
    return nullptr;
}

void WorkerPool::loop()
{
    std::uint64_t sharedSeen = 0;
    std::uint64_t postsSeen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        Task* task = nullptr;
        if (!m_stopping && (task = pick(&sharedSeen)) == nullptr) {
            // Nothing now: spin a little for the next hand-over first.
            postsSeen = m_posts.load(std::memory_order_relaxed);
            lock.unlock();
            spinFor([&] { return m_posts.load(std::memory_order_acquire) != postsSeen; });
            lock.lock();
        }
        if (!task)
            m_work.wait(lock, [&] { return m_stopping || (task = pick(&sharedSeen)) != nullptr; });
        if (!task)
            return;
        ++task->m_active;
        if (task->m_shared)
            task->m_done.store(false, std::memory_order_relaxed);
        lock.unlock();
        task->run(task->arg);
        lock.lock();
        if (--task->m_active == 0 || !task->m_shared)
            task->m_done.store(true, std::memory_order_release);
        if (!task->m_shared)
            task->m_finished = true;
        m_done.notify_all();
    }
}

} // namespace kestrel
