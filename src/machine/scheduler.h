// Machine time and the events that happen in it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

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
        m_events.emplace(std::make_pair(id.when, id.serial), std::move(action));
        return id;
    }
    EventId after(Time delay, Action action) { return at(m_now + delay, std::move(action)); }

    // Cancels an event that has not run; harmless for one that has.
    void cancel(EventId& id)
    {
        if (id.valid())
            m_events.erase(std::make_pair(id.when, id.serial));
        id = {};
    }

    std::optional<Time> next_time() const
    {
        if (m_events.empty())
            return std::nullopt;
        return m_events.begin()->first.first;
    }

    // Moves time forward to `when`, running every event due on the way at
    // its own time. Returns whether any event ran.
    bool advance_to(Time when)
    {
        bool ran = false;
        while (!m_events.empty() && m_events.begin()->first.first <= when) {
            auto node = m_events.extract(m_events.begin());
            if (node.key().first > m_now)
                m_now = node.key().first;
            node.mapped()();
            ran = true;
        }
        if (when > m_now)
            m_now = when;
        return ran;
    }

    // Runs only the earliest event (and moves time to it). Returns false
    // when nothing is scheduled at or before `limit`.
    bool run_next(Time limit)
    {
        if (m_events.empty() || m_events.begin()->first.first > limit)
            return false;
        auto node = m_events.extract(m_events.begin());
        if (node.key().first > m_now)
            m_now = node.key().first;
        node.mapped()();
        return true;
    }

private:
    Time m_now = 0;
    uint64_t m_serial = 0;
    std::map<std::pair<Time, uint64_t>, Action> m_events;
};
