// SPDX-License-Identifier: GPL-2.0-or-later
// A Prompter for a front end whose boxes must be shown on its own thread
// while the question comes from another (the conversion thread): ask() posts
// the question and waits; the front end answers it later; cancel() wakes
// every waiting question with its default answer (OK, or No), so a window
// that closes while a box is pending never leaves the worker waiting.
#pragma once

#include "pipeline/reporting.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kestrel {

class QueuedPrompter : public Prompter {
public:
    // Called on the asking thread with the question's id; it must hand the
    // question to the front end's thread and return at once (for Qt, a
    // queued invokeMethod). The front end then calls answer(id, ...).
    using Post = std::function<void(std::uint64_t id, const BoxRequest& request)>;

    explicit QueuedPrompter(Post post) : m_post(std::move(post)) {}

    // Blocks until answer() or cancel(). After cancel() it returns the
    // default answer at once, without posting, until reopen().
    BoxAnswer ask(const BoxRequest& request) override;

    // Front end thread: the user's answer. Unknown or stale ids are ignored.
    void answer(std::uint64_t id, BoxAnswer answer);
    // Any thread: every pending and later question gets its default answer.
    void cancel();
    // Questions are posted again (e.g. for the next run).
    void reopen();
    // Questions posted and not yet answered.
    std::size_t pending() const;

private:
    struct Pending {
        BoxButtons buttons;
        bool answered = false;
        BoxAnswer answer = BoxAnswer::Ok;
    };

    Post m_post;
    mutable std::mutex m_mutex;
    std::condition_variable m_answered;
    std::map<std::uint64_t, Pending> m_pending;
    std::uint64_t m_nextId = 1;
    bool m_cancelled = false;
};

} // namespace kestrel
