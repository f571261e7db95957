// Machine time and the events that happen in it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

// Machine time in picoseconds since the machine started.
using Time = int64_t;
constexpr Time picoseconds_per_second = 1'000'000'000'000;
constexpr Time microseconds(int64_t n) { return n * 1'000'000; }
constexpr Time milliseconds(int64_t n) { return n * 1'000'000'000; }
constexpr Time seconds(int64_t n) { return n * picoseconds_per_second; }

// What an event does. A small callable that copies as plain bytes (a
// lambda that captures `this` and at most one more word, as every event of
// the machine's and the simulated device's does) is kept in place, so
// scheduling it allocates nothing and moving it is a copy of a few words;
// any other is kept on the heap.
class EventAction {
public:
    EventAction() = default;
    EventAction(std::nullptr_t) { }
    template<typename F>
        requires(!std::same_as<std::decay_t<F>, EventAction> && std::invocable<std::decay_t<F>&>)
    EventAction(F&& action)
    {
        using Held = std::decay_t<F>;
        if constexpr (sizeof(Held) <= sizeof(m_storage) && alignof(Held) <= alignof(std::max_align_t)
            && std::is_trivially_copyable_v<Held>) {
            ::new (static_cast<void*>(m_storage)) Held(std::forward<F>(action));
            m_call = [](EventAction& self) { (*std::launder(reinterpret_cast<Held*>(self.m_storage)))(); };
        } else {
            Held* held = new Held(std::forward<F>(action));
            std::memcpy(m_storage, &held, sizeof held);
            m_call = [](EventAction& self) { (*self.on_heap<Held>())(); };
            m_drop = [](EventAction& self) { delete self.on_heap<Held>(); };
        }
    }
    EventAction(EventAction&& other) noexcept { take(other); }
    EventAction& operator=(EventAction&& other) noexcept
    {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    EventAction& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }
    EventAction(const EventAction&) = delete;
    EventAction& operator=(const EventAction&) = delete;
    ~EventAction() { reset(); }

    explicit operator bool() const { return m_call != nullptr; }
    void operator()() { m_call(*this); }

private:
    template<typename Held>
    Held* on_heap()
    {
        Held* held;
        std::memcpy(&held, m_storage, sizeof held);
        return held;
    }
    void take(EventAction& other)
    {
        std::memcpy(m_storage, other.m_storage, sizeof m_storage);
        m_call = other.m_call;
        m_drop = other.m_drop;
        other.m_call = nullptr;
        other.m_drop = nullptr;
    }
    void reset()
    {
        if (m_drop)
            m_drop(*this);
        m_call = nullptr;
        m_drop = nullptr;
    }

    alignas(std::max_align_t) unsigned char m_storage[16] {};
    void (*m_call)(EventAction&) = nullptr;
    void (*m_drop)(EventAction&) = nullptr; // frees one kept on the heap
};

// Events in time order; two events at the same time run in the order they
// were scheduled. The scheduler does not move time by itself: the machine
// advances it (by service costs under the virtual clock, from the host's
// clock under the real one) and runs what has become due.
class Scheduler {
public:
    using Action = EventAction;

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
        // Behind every later event, and behind those at the same time, which
        // were scheduled before it. A new event is most often the latest.
        auto place = m_events.begin();
        while (place != m_events.end() && place->when > when)
            ++place;
        // Only one that runs before all others moves the earliest time.
        bool runs_next = place == m_events.end();
        m_events.emplace(place, when, id.serial, std::move(action));
        if (runs_next)
            set_earliest(when);
        return id;
    }
    EventId after(Time delay, Action action) { return at(m_now + delay, std::move(action)); }

    // Cancels an event that has not run; harmless for one that has. Few
    // events are ever scheduled at once, so a look through them is cheap.
    void cancel(EventId& id)
    {
        if (id.valid()) {
            auto found = std::find_if(
                m_events.begin(), m_events.end(), [&id](const Event& event) { return event.serial == id.serial; });
            if (found != m_events.end()) {
                m_events.erase(found);
                note_earliest();
            }
        }
        id = {};
    }

    // Whether an event is scheduled at or before `when`.
    bool due_by(Time when) const { return m_earliest <= when; }

    // Time before which nothing is due and `limit` is not passed: a step to
    // an earlier time needs no look at the events. The machine sets the
    // limit (none: every step looks), and whether the events count (while
    // it holds them, only the limit does).
    Time horizon() const { return m_horizon; }
    void set_horizon_limit(Time limit, bool events_count = true)
    {
        m_horizon_limit = limit;
        m_events_count = events_count;
        set_earliest(m_earliest);
    }

    // Moves time forward to `when` when nothing is due by then (see due_by).
    void pass_to(Time when)
    {
        if (when > m_now)
            m_now = when;
    }

    // The same for a `when` that is not before now.
    void step_to(Time when) { m_now = when; }

    std::optional<Time> next_time() const
    {
        if (m_events.empty())
            return std::nullopt;
        return m_events.back().when;
    }

    // Moves time forward to `when`, running every event due on the way at
    // its own time. Returns whether any event ran.
    bool advance_to(Time when)
    {
        // The common case: nothing falls due.
        if (!due_by(when)) {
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
        if (m_events.empty() || m_events.back().when > limit)
            return false;
        // Taken off the queue first: the action may schedule and cancel.
        Event event = std::move(m_events.back());
        m_events.pop_back();
        note_earliest();
        if (event.when > m_now)
            m_now = event.when;
        event.action();
        return true;
    }

private:
    struct Event {
        Time when;
        uint64_t serial;
        Action action;
    };
    void note_earliest() { set_earliest(m_events.empty() ? no_event : m_events.back().when); }
    void set_earliest(Time when)
    {
        m_earliest = when;
        m_horizon = m_events_count ? std::min(when, m_horizon_limit) : m_horizon_limit;
    }

    Time m_now = 0;
    uint64_t m_serial = 0;
    static constexpr Time no_event = INT64_MAX;
    Time m_earliest = no_event; // when the next event is due
    Time m_horizon_limit = INT64_MIN;
    Time m_horizon = INT64_MIN; // the earlier of m_earliest and m_horizon_limit
    bool m_events_count = true;
    // Pending events, the latest first: the next to run is the last. Few
    // are pending at once, so an insertion moves only a few.
    std::vector<Event> m_events;
};
