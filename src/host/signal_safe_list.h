// A list that a signal handler may walk while the program goes on using
// it: each entry is a member of its owner (no allocation, no fixed number
// of places), linked in at the front and out again by the owner, on one
// thread; a handler that runs meanwhile sees the list before or after the
// change, never half of it. An entry must be out of the list before its
// owner's memory goes.
#pragma once

#include <atomic>

template <typename Entry>
class SignalSafeList {
public:
    struct Link {
        std::atomic<Entry*> next { nullptr };
    };

    void add(Entry& entry)
    {
        entry.link.next.store(m_head.load(std::memory_order_relaxed), std::memory_order_relaxed);
        m_head.store(&entry, std::memory_order_release);
    }

    void remove(Entry& entry)
    {
        std::atomic<Entry*>* at = &m_head;
        for (Entry* current = at->load(std::memory_order_acquire); current; current = at->load(std::memory_order_acquire)) {
            if (current == &entry) {
                at->store(entry.link.next.load(std::memory_order_relaxed), std::memory_order_release);
                return;
            }
            at = &current->link.next;
        }
    }

    // Async-signal-safe where `visit` is.
    template <typename Visit>
    void for_each(Visit visit)
    {
        for (Entry* entry = m_head.load(std::memory_order_acquire); entry;
             entry = entry->link.next.load(std::memory_order_acquire))
            visit(*entry);
    }

private:
    static_assert(std::atomic<Entry*>::is_always_lock_free, "a signal handler reads the links");
    std::atomic<Entry*> m_head { nullptr };
};
