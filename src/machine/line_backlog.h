// What a tty has handed over for one end of a line and that end has not
// yet taken: characters their sender has not put on the virtual wire yet.
// They go on the wire one after the other, each begun no sooner than the
// one before is done and than the receiver can take it, so a burst of the
// tty or a stall of the host arrives at the line's pace, not at once.
//
// The receiver can hold the sender (its XOFF has reached it, or its RTS is
// inactive): then the sender begins at most `after_hold` more characters,
// as a sender on a real cable does before it has stopped, and the rest
// waits for the release. Nothing is dropped. Time is the caller's
// (picoseconds of machine or cable time); the caller puts each character
// on the wire and asks for the next once it is done.
#pragma once

#include "machine/scheduler.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

template <typename Character>
class LineBacklog {
public:
    explicit LineBacklog(unsigned after_hold)
        : m_after_hold(after_hold)
    {
    }

    void push(Character character) { m_waiting.push_back(std::move(character)); }
    size_t size() const { return m_waiting.size(); }
    bool empty() const { return m_waiting.empty(); }
    const Character& front() const { return m_waiting.front(); }

    // The receiver holds the sender, or lets it go. A new hold counts the
    // characters begun after it from nought.
    void hold(bool on)
    {
        if (on && !m_held)
            m_begun_in_hold = 0;
        m_held = on;
    }
    bool held() const { return m_held; }

    // Whether the next character may begin: one waits, and no hold stops
    // it. `unstoppable`: the next is one that a hold does not stop (a
    // sender's own XON or XOFF, say).
    bool may_begin(bool unstoppable = false) const
    {
        return !m_waiting.empty() && (unstoppable || !m_held || m_begun_in_hold < m_after_hold);
    }

    struct Begun {
        Character character;
        Time start; // its start bit
        Time done;  // its last bit
    };
    // Puts the next character on the wire (may_begin() holds): begun at
    // `now` or when the one before is done, whichever is later, and done
    // `frame_time` after.
    Begun begin(Time now, Time frame_time, bool unstoppable = false)
    {
        if (m_held && !unstoppable)
            ++m_begun_in_hold;
        Begun begun { std::move(m_waiting.front()), std::max(now, m_free_at), 0 };
        m_waiting.pop_front();
        begun.done = begun.start + frame_time;
        m_free_at = begun.done;
        return begun;
    }
    // The wire is in use until then (a character or a condition put on it
    // by other means).
    void busy_until(Time when) { m_free_at = std::max(m_free_at, when); }
    Time free_at() const { return m_free_at; }

private:
    unsigned m_after_hold;
    std::deque<Character> m_waiting;
    Time m_free_at = 0;
    bool m_held = false;
    unsigned m_begun_in_hold = 0;
};
