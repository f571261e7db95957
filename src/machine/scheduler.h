// Machine time and the events that happen in it.
#pragma once

#include <cstdint>
#include <functional>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

// Machine time in picoseconds since the machine started.
using Time = int64_t;
constexpr Time picoseconds_per_second = 1'000'000'000'000;
constexpr Time microseconds(int64_t n) { return n * 1'000'000; }
constexpr Time milliseconds(int64_t n) { return n * 1'000'000'000; }
constexpr Time seconds(int64_t n) { return n * picoseconds_per_second; }

// Events in time order; two events at the same time run in the order they
// were scheduled. The scheduler does not move time by itself: the machine
// advances it (by service costs under the virtual clock, from the host's
// clock under the real one) and runs what has become due.
class Scheduler {
public:
    using Action = std::function<void()>;

    struct EventId {
        Time when = -1;
        uint64_t serial = 0;
        bool valid() const { return when >= 0; }
    };

    Time now() const { return m_now; }

    EventId at(Time when, Action action)
    {
        if (when < m_now)
            when = m_now;
        EventId id { when, ++m_serial };
        m_events.push_back({ id.when, id.serial, std::move(action) });
        std::push_heap(m_events.begin(), m_events.end(), later);
        return id;
    }
    EventId after(Time delay, Action action) { return at(m_now + delay, std::move(action)); }

    // Cancels an event that has not run; harmless for one that has. Few
    // events are ever scheduled at once, so a look through them is cheap.
    void cancel(EventId& id)
    {
        if (id.valid()) {
            for (auto& event : m_events) {
                if (event.serial == id.serial) {
                    event.action = nullptr;
                    break;
                }
            }
        }
        id = {};
    }

    std::optional<Time> next_time()
    {
        drop_cancelled();
        if (m_events.empty())
            return std::nullopt;
        return m_events.front().when;
    }

    // Moves time forward to `when`, running every event due on the way at
    // its own time. Returns whether any event ran.
    bool advance_to(Time when)
    {
        // The common case: nothing falls due.
        if (m_events.empty() || m_events.front().when > when) {
            if (when > m_now)
                m_now = when;
            return false;
        }
        bool ran = false;
        while (run_next(when))
            ran = true;
        if (when > m_now)
            m_now = when;
        return ran;
    }

    // Runs only the earliest event (and moves time to it). Returns false
    // when nothing is scheduled at or before `limit`.
    bool run_next(Time limit)
    {
        drop_cancelled();
        if (m_events.empty() || m_events.front().when > limit)
            return false;
        std::pop_heap(m_events.begin(), m_events.end(), later);
        Event event = std::move(m_events.back());
        m_events.pop_back();
        if (event.when > m_now)
            m_now = event.when;
        event.action();
        return true;
    }

private:
    struct Event {
        Time when;
        uint64_t serial;
        Action action; // empty once cancelled
    };
    // The heap keeps the earliest event (and of those the first scheduled) on top.
    static bool later(const Event& a, const Event& b)
    {
        return a.when != b.when ? a.when > b.when : a.serial > b.serial;
    }
    void drop_cancelled()
    {
        while (!m_events.empty() && !m_events.front().action) {
            std::pop_heap(m_events.begin(), m_events.end(), later);
            m_events.pop_back();
        }
    }

    Time m_now = 0;
    uint64_t m_serial = 0;
    std::vector<Event> m_events;
};
