// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/queued_prompter.h"

namespace kestrel {

BoxAnswer QueuedPrompter::ask(const BoxRequest& request)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return defaultAnswer(request.buttons);
        id = m_nextId++;
        // Registered before posting, so an answer given from inside post finds its entry.
        m_pending.emplace(id, Pending{request.buttons});
    }
    // Posted outside the lock: the front end may answer from inside post.
    m_post(id, request);
    std::unique_lock lock(m_mutex);
    // notify_all wakes each waiter; one whose own entry is still unanswered sleeps again.
    m_answered.wait(lock, [&] { return m_pending.at(id).answered; });
    const BoxAnswer result = m_pending.at(id).answer;
    m_pending.erase(id);
    return result;
}

void QueuedPrompter::answer(std::uint64_t id, BoxAnswer answer)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(id);
        // The first answer wins: one arriving after cancel changes nothing.
        if (it == m_pending.end() || it->second.answered)
            return;
        it->second.answered = true;
        it->second.answer = answer;
    }
    m_answered.notify_all();
}

void QueuedPrompter::cancel()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        for (auto& [id, pending] : m_pending) {
            if (!pending.answered) {
                pending.answered = true;
                pending.answer = defaultAnswer(pending.buttons);
            }
        }
    }
    m_answered.notify_all();
}

void QueuedPrompter::reopen()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = false;
}

std::size_t QueuedPrompter::pending() const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& entry : m_pending)
        count += entry.second.answered ? 0 : 1;
    return count;
}

} // namespace kestrel
