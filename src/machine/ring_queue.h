// A first-in, first-out queue in one block that it keeps: the characters on
// the wire and in a device's buffer come and go one at a time, and a deque
// would take and free a block of its own every few of them.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

template<typename T>
class RingQueue {
public:
    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }

    // The oldest; the queue must not be empty.
    T& front() { return m_slots[m_head]; }

    // A new last item, to be filled in where it stands (it holds what its
    // slot held before, or T {}).
    T& append()
    {
        if (m_count == m_capacity)
            grow();
        size_t tail = m_head + m_count;
        if (tail >= m_capacity)
            tail -= m_capacity;
        ++m_count;
        return m_slots[tail];
    }
    void push_back(T item) { append() = std::move(item); }

    // The queue must not be empty. The slot keeps what it held until it is
    // used again: drop it with `front() = T {}` first where that matters.
    void pop_front()
    {
        if (++m_head == m_capacity)
            m_head = 0;
        --m_count;
    }

private:
    // Twice the room, the items in order from the first slot. Out of line:
    // append's common path stays small where it is inlined.
    [[gnu::noinline]] void grow()
    {
        size_t capacity = m_capacity == 0 ? 8 : 2 * m_capacity;
        std::unique_ptr<T[]> slots(new T[capacity]());
        for (size_t i = 0; i < m_count; ++i)
            slots[i] = std::move(m_slots[(m_head + i) % m_capacity]);
        m_slots = std::move(slots);
        m_capacity = capacity;
        m_head = 0;
    }

    std::unique_ptr<T[]> m_slots;
    size_t m_capacity = 0;
    size_t m_head = 0;
    size_t m_count = 0;
};
