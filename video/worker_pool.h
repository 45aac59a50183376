// SPDX-License-Identifier: GPL-2.0-or-later
// A small fixed set of worker threads for the video stage, started once per
// stage. Two kinds of work: a single task one worker runs (reading the next
// picture ahead), and a shared task every worker joins once (the rows of a
// picture's motion estimation, which the stage's own thread works on too).
// Tasks belong to the caller and live as long as the pool; posting one
// neither allocates nor starts a thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {

class WorkerPool {
public:
    struct Task {
        void (*run)(void* arg) = nullptr;
        void* arg = nullptr;

    private:
        friend class WorkerPool;
        bool m_shared = false;
        bool m_finished = true;
        std::atomic<bool> m_done{true}; // finished, for a wait that spins before it sleeps
        int m_active = 0;               // workers inside run
        std::uint64_t m_serial = 0;     // of the sharing, for the workers that joined it
    };

    // Starts `workers` threads (0: every task runs on the caller's thread
    // at Post, and Share has no effect). A failure to start a thread leaves
    // fewer workers; the work is the same.
    explicit WorkerPool(int workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int workers() const { return int(m_threads.size()); }
    // Starts `count` more threads; from the thread that posts and shares
    // only (a pool that started with none stays without).
    void addWorkers(int count);

    // One worker runs task.run(task.arg); Wait returns once it has.
    void post(Task& task);
    void wait(Task& task);
    // Every worker runs task.run(task.arg) once, as it gets free, until
    // Unshare; Unshare returns once no worker is inside it any more.
    void share(Task& task);
    void unshare(Task& task);

private:
    static constexpr int kMaxPending = 4;

    void loop();
    // Spins a short while until `ready` holds: a hand-over that comes soon
    // costs no sleep and wake-up (on a virtual machine each wake-up is an
    // interrupt to another processor, and the one who sleeps gives its
    // core, and its cache, to whatever else runs). Returns ready().
    template <class Ready> static bool spinFor(Ready ready);
    Task* pick(std::uint64_t* sharedSeen);
    void remove(Task& task);

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    Task* m_pending[kMaxPending] = {};
    int m_pendingCount = 0;
    std::uint64_t m_serial = 0;
    std::atomic<std::uint64_t> m_posts{0}; // Post, Share and the end, for the spinning workers
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace kestrel
