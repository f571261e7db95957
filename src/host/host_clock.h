// The host's clock for the virtual PC-9801, and the host's sources of events
// that it watches: the serial line, the terminal, the keyboard, signals.
// A wait blocks in poll() until a source or the deadline wakes it; while
// the program is busy, the sources are looked at every millisecond, so a
// character from the line or a key is picked up without waiting for the
// program to idle.
#pragma once

#include "machine/attachments.h"

#include <algorithm>
#include <chrono>
#include <vector>

class HostSource {
public:
    struct Watch {
        int fd = -1;        // -1: no descriptor to watch now
        short events = 0;   // POLLIN, POLLOUT
        Time deadline = -1; // when service wants to run anyway; -1: no need
    };
    virtual ~HostSource() = default;
    // What to wait for now.
    virtual Watch watch(Time now) = 0;
    // Does what is due: `revents` as poll() gave them (0 when only time
    // passed or the source was merely looked at).
    virtual void service(short revents, Time now) = 0;
};

class HostClock final : public Clock {
public:
    HostClock();
    ~HostClock() override;
    HostClock(const HostClock&) = delete;
    HostClock& operator=(const HostClock&) = delete;

    bool is_virtual() const override { return false; }
    // The time, after a look at the sources when the last one is a
    // millisecond old. The machine asks every few services it enters (see
    // ServiceTime), so its time trails the host's by a few microseconds at
    // most, nothing beside a character's time on the line.
    Time now() override;
    // Blocks until `deadline` (-1: none), a source's deadline, activity on
    // a source's descriptor or a wake(); then services the sources.
    void wait(Time deadline) override;

    // The time without looking at the sources.
    Time reading() const;
    void add(HostSource& source);
    void remove(HostSource& source);
    // Ends a wait early; safe from any thread.
    void wake();
    // Until `when`, a wait for the machine's own next event may sleep
    // longer (a source's deadline or descriptor still wakes it): the
    // machine then catches up event by event, as after any delay of the
    // host. A source asks for it where a few milliseconds of lateness
    // cost nothing and a wake-up a character would.
    void rest_until(Time when) { m_rest_until = std::max(m_rest_until, when); }

    static constexpr Time look_interval = milliseconds(1);

private:
    void look(Time timeout); // timeout -1: block without limit

    std::chrono::steady_clock::time_point m_start;
    std::vector<HostSource*> m_sources;
    int m_wake_pipe[2] = { -1, -1 };
    Time m_last_look = 0;
    Time m_last_reading = 0;  // what now() gave last
    Time m_rest_until = 0;
    bool m_looking = false;
};
