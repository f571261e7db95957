// Machine time and the events that happen in it.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

// Machine time in picoseconds since the machine started.
using Time = int64_t;
constexpr Time picoseconds_per_second = 1'000'000'000'000;
constexpr Time microseconds(int64_t n) { return n * 1'000'000; }
constexpr Time milliseconds(int64_t n) { return n * 1'000'000'000; }
constexpr Time seconds(int64_t n) { return n * picoseconds_per_second; }

// What an event does. A small callable that copies as plain bytes (a
// lambda that captures `this` and at most one more word, as every event of
// the machine's and the simulated device's does) is kept in place, so
// scheduling it allocates nothing; any other is kept on the heap. Either
// way the scheduler's queue holds it as plain words (Raw): a lambda goes
// there without an EventAction between, an insertion moves the events
// behind it as a copy of their words, and a call hands the words over in
// registers.
class EventAction {
public:
    // The callable's bytes, or the address of the one on the heap.
    struct Words {
        uint64_t first;
        uint64_t second;
    };
    // The action as plain words: whoever holds one either calls it (which
    // ends it, and frees one kept on the heap) or drops it, once (drop is
    // null for a callable kept in place).
    struct Raw {
        Words words;
        void (*call)(Words);
        void (*drop)(Words);
    };

    template<typename F>
    static constexpr bool callable = !std::same_as<std::decay_t<F>, EventAction> && std::invocable<std::decay_t<F>&>;

    template<typename F>
        requires callable<F>
    static Raw make_raw(F&& action)
    {
        using Held = std::decay_t<F>;
        Raw raw;
        if constexpr (sizeof(Held) <= sizeof(Words) && std::is_trivially_copyable_v<Held>
            && std::is_trivially_destructible_v<Held>) {
            raw.words = in_words(Held(std::forward<F>(action)));
            raw.call = [](Words words) { from_words<Held>(words)(); };
            raw.drop = nullptr;
        } else {
            raw.words = in_words(new Held(std::forward<F>(action)));
            raw.call = [](Words words) {
                std::unique_ptr<Held> owned(on_heap<Held>(words)); // freed also when the call throws
                (*owned)();
            };
            raw.drop = [](Words words) { delete on_heap<Held>(words); };
        }
        return raw;
    }
    static void drop(Raw& raw)
    {
        if (raw.drop)
            raw.drop(raw.words);
    }

    EventAction() = default;
    EventAction(std::nullptr_t) { }
    template<typename F>
        requires callable<F>
    EventAction(F&& action)
        : m_raw(make_raw(std::forward<F>(action)))
    {
    }
    EventAction(EventAction&& other) noexcept
        : m_raw(other.release())
    {
    }
    EventAction& operator=(EventAction&& other) noexcept
    {
        if (this != &other) {
            drop(m_raw);
            m_raw = other.release();
        }
        return *this;
    }
    EventAction& operator=(std::nullptr_t)
    {
        drop(m_raw);
        m_raw = Raw {};
        return *this;
    }
    EventAction(const EventAction&) = delete;
    EventAction& operator=(const EventAction&) = delete;
    ~EventAction() { drop(m_raw); }

    explicit operator bool() const { return m_raw.call != nullptr; }
    // Runs the action once: this one is empty after.
    void operator()()
    {
        Raw raw = release();
        raw.call(raw.words);
    }

    // Hands the callable over as plain words; this one is empty after.
    Raw release()
    {
        Raw raw = m_raw;
        m_raw.call = nullptr;
        m_raw.drop = nullptr;
        return raw;
    }

private:
    // As whole words, so that they can stay in registers: a lambda that
    // captures only `this` is one word.
    template<typename Held>
    static Words in_words(const Held& held)
    {
        // Padding has no value of its own: such a callable goes by its bytes.
        constexpr bool unique = std::has_unique_object_representations_v<Held>;
        if constexpr (unique && sizeof(Held) == sizeof(Words)) {
            return std::bit_cast<Words>(held);
        } else if constexpr (unique && sizeof(Held) == sizeof(uint64_t)) {
            return { std::bit_cast<uint64_t>(held), 0 };
        } else {
            Words words {};
            std::memcpy(&words, &held, sizeof held);
            return words;
        }
    }
    template<typename Held>
    static Held from_words(Words words)
    {
        if constexpr (sizeof(Held) == sizeof(Words)) {
            return std::bit_cast<Held>(words);
        } else if constexpr (sizeof(Held) == sizeof(uint64_t)) {
            return std::bit_cast<Held>(words.first);
        } else {
            struct Bytes {
                unsigned char bytes[sizeof(Held)];
            } bytes;
            std::memcpy(&bytes, &words, sizeof bytes);
            return std::bit_cast<Held>(bytes);
        }
    }
    template<typename Held>
    static Held* on_heap(Words words)
    {
        Held* held;
        std::memcpy(&held, &words, sizeof held);
        return held;
    }

    Raw m_raw {};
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

    Scheduler()
        : m_ring(new Event[8])
        , m_capacity(8)
        , m_next(m_ring.get())
        , m_tail(m_next)
        , m_end(m_ring.get() + m_capacity)
    {
    }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler()
    {
        for (size_t i = 0; i < m_count; ++i)
            EventAction::drop(pending(i).action);
    }

    Time now() const { return m_now; }

    EventId at(Time when, Action action)
    {
        EventId id = new_id(when);
        queue_event(id, action.release());
        return id;
    }
    template<typename F>
        requires EventAction::callable<F>
    [[gnu::always_inline]] EventId at(Time when, F&& action)
    {
        EventId id = new_id(when);
        queue_event(id, EventAction::make_raw(std::forward<F>(action)));
        return id;
    }
    EventId after(Time delay, Action action) { return at(m_now + delay, std::move(action)); }
    template<typename F>
        requires EventAction::callable<F>
    [[gnu::always_inline]] EventId after(Time delay, F&& action)
    {
        return at(m_now + delay, std::forward<F>(action));
    }
    // The same, with the event's id stored in `id` before it is queued: a
    // caller that ends with this keeps nothing across the queue's rare
    // paths.
    template<typename F>
        requires EventAction::callable<F>
    [[gnu::always_inline]] void after(Time delay, F&& action, EventId& id)
    {
        EventId queued = new_id(m_now + delay);
        id = queued;
        queue_event(queued, EventAction::make_raw(std::forward<F>(action)));
    }

    // Cancels an event that has not run; harmless for one that has. Few
    // events are ever scheduled at once, so a look through them is cheap.
    void cancel(EventId& id)
    {
        if (id.valid())
            remove(id.serial);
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
        m_events_floor = events_count ? INT64_MIN : no_event;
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
        if (m_count == 0)
            return std::nullopt;
        return m_next->when;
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
    [[gnu::always_inline]] bool run_next(Time limit)
    {
        // An empty queue's earliest is no_event, which only a limit of
        // no_event reaches.
        if (m_earliest > limit || m_count == 0)
            return false;
        // Taken off the queue first: the action may schedule and cancel.
        Time when = m_next->when;
        EventAction::Words words = m_next->action.words;
        void (*call)(EventAction::Words) = m_next->action.call;
        if (++m_next == m_end)
            m_next = m_ring.get();
        --m_count;
        note_earliest();
        if (when > m_now)
            m_now = when;
        call(words); // ends the action, also when it throws
        return true;
    }

private:
    struct Event {
        Time when;
        uint64_t serial;
        EventAction::Raw action;
    };
    static_assert(std::is_trivially_copyable_v<Event>);

    EventId new_id(Time when) { return { std::max(when, m_now), ++m_serial }; }

    // Behind every event due at or before it (those at the same time were
    // scheduled before it). A new event is most often the latest (the
    // character on the wire, the next store of the device) or the next, and
    // either goes in at an end of the ring without a move of the others.
    // Those two are inline; everything else is one call that takes its
    // arguments in registers, so a caller that ends with the insertion
    // leaves with a jump there and saves no registers of its own.
    [[gnu::always_inline]] void queue_event(EventId id, const EventAction::Raw& action)
    {
        if (m_count != m_capacity) [[likely]] {
            if (m_count == 0 || m_latest <= id.when) {
                push_back(Event { id.when, id.serial, action });
                return;
            }
            if (id.when < m_next->when) {
                push_front(Event { id.when, id.serial, action });
                return;
            }
        }
        queue_rare(id.when, action.words, action.call, action.drop);
    }
    // The newest id's event, when the ring is full or it goes between.
    [[gnu::noinline]] void queue_rare(Time when, EventAction::Words words, void (*call)(EventAction::Words),
        void (*drop)(EventAction::Words))
    {
        Event event { when, m_serial, { words, call, drop } };
        if (m_count == m_capacity)
            grow();
        if (m_count == 0 || m_latest <= when)
            push_back(event);
        else if (when < m_next->when)
            push_front(event);
        else
            insert_between(event);
    }
    [[gnu::always_inline]] void push_back(const Event& event)
    {
        *m_tail = event;
        if (++m_tail == m_end)
            m_tail = m_ring.get();
        m_latest = event.when;
        if (++m_count == 1)
            set_earliest(event.when);
    }
    [[gnu::always_inline]] void push_front(const Event& event)
    {
        if (m_next == m_ring.get())
            m_next = m_end;
        *--m_next = event;
        ++m_count;
        set_earliest(event.when);
    }
    // The i-th pending event, the next to run first.
    Event& pending(size_t i)
    {
        Event* event = m_next + i;
        return event < m_end ? *event : *(event - m_capacity);
    }
    // An event due after the next and before the latest: the later ones
    // move back a slot.
    void insert_between(const Event& event)
    {
        size_t i = m_count;
        for (; pending(i - 1).when > event.when; --i)
            pending(i) = pending(i - 1);
        pending(i) = event;
        ++m_count;
        note_tail();
    }
    [[gnu::noinline]] void remove(uint64_t serial)
    {
        for (size_t i = 0; i < m_count; ++i) {
            if (pending(i).serial != serial)
                continue;
            EventAction::Raw action = pending(i).action;
            for (; i + 1 < m_count; ++i)
                pending(i) = pending(i + 1);
            --m_count;
            note_earliest();
            note_tail();
            EventAction::drop(action);
            return;
        }
    }
    // Twice the room, the events in order from the first slot.
    [[gnu::noinline]] void grow()
    {
        std::unique_ptr<Event[]> ring(new Event[2 * m_capacity]);
        for (size_t i = 0; i < m_count; ++i)
            ring[i] = pending(i);
        m_ring = std::move(ring);
        m_capacity *= 2;
        m_next = m_ring.get();
        m_end = m_next + m_capacity;
        note_tail();
    }
    // After the latest event moved or went.
    void note_tail()
    {
        m_tail = &pending(m_count);
        if (m_count != 0)
            m_latest = pending(m_count - 1).when;
    }
    void note_earliest() { set_earliest(m_count == 0 ? no_event : m_next->when); }
    void set_earliest(Time when)
    {
        m_earliest = when;
        m_horizon = std::min(std::max(when, m_events_floor), m_horizon_limit);
    }

    Time m_now = 0;
    uint64_t m_serial = 0;
    static constexpr Time no_event = INT64_MAX;
    Time m_earliest = no_event; // when the next event is due
    Time m_horizon_limit = INT64_MIN;
    Time m_horizon = INT64_MIN; // the earlier of m_earliest and m_horizon_limit
    Time m_events_floor = INT64_MIN; // no_event while the events do not count
    // Pending events in time order from m_next to before m_tail, in a ring
    // of m_capacity slots that ends at m_end. Few are pending at once.
    std::unique_ptr<Event[]> m_ring;
    size_t m_capacity;
    Event* m_next;
    Event* m_tail;
    Event* m_end;
    Time m_latest = 0; // when the latest pending event is due
    size_t m_count = 0;
};
