#include "bench/support/line_watch.h"

#include <algorithm>

[[gnu::noinline]] void LineWatch::Direction::flow_byte(uint8_t byte, Time at)
{
    if (byte == xoff) {
        ++xoffs;
        if (!held_since)
            held_since = at;
    } else if (byte == xon && held_since) {
        holds.emplace_back(*held_since, at);
        held += at - *held_since;
        held_since.reset();
    }
}

Time LineWatch::Direction::held_within(Time from, Time to)
{
    // Gaps come in time order: holds that ended before this one began are
    // of no further use.
    std::erase_if(holds, [from](const auto& hold) { return hold.second <= from; });
    Time overlap = 0;
    for (const auto& [start, end] : holds)
        overlap += std::max<Time>(0, std::min(end, to) - std::max(start, from));
    if (held_since)
        overlap += std::max<Time>(0, to - std::max(*held_since, from));
    return overlap;
}

// The line stood idle inside a stream file from the last character's end
// to `start`.
[[gnu::noinline]] void LineWatch::Direction::idle_in_file(Time start)
{
    idle_in_files += start - last_in_file;
    held_idle_in_files += held_within(last_in_file, start);
}

[[gnu::noinline]] void LineWatch::Direction::keep_arrival(Time done) { arrivals.push_back(done); }

size_t LineWatch::Direction::arrived_by(Time time) const
{
    return size_t(std::upper_bound(arrivals.begin(), arrivals.end(), time) - arrivals.begin());
}

LineWatch::Side LineWatch::Direction::report(Time now) const
{
    Side side;
    side.held = held;
    if (held_since && now > *held_since)
        side.held += now - *held_since;
    side.xoffs = xoffs;
    side.idle_in_files = idle_in_files;
    side.held_idle_in_files = held_idle_in_files;
    return side;
}

void LineWatch::connected(SerialCable& pc)
{
    m_pc = &pc;
    m_scheduler = &pc.scheduler();
    m_device.connected(*this);
}

void LineWatch::frame_from_pc(const Frame& frame)
{
    // A character from the PC comes once it is connected.
    Time done = m_scheduler->now();
    uint8_t byte = frame.data;
    Time last = m_pc_side.last_in_file;
    if (byte == xon || byte == xoff || m_pc_side.keep_arrivals
        || (last >= 0 && done - frame.format.frame_time() > last)) [[unlikely]] {
        watch_and_pass(frame, done);
        return;
    }
    m_pc_side.last_in_file = byte == file_end ? -1 : done;
    m_device.frame_from_pc(frame);
}

// The rest of frame_from_pc, out of line: a character of a stream file
// keeps no registers for it.
[[gnu::noinline]] void LineWatch::watch_and_pass(const Frame& frame, Time done)
{
    if (frame.data == xon || frame.data == xoff)
        m_device_side.flow_byte(frame.data, done);
    else
        m_pc_side.data(frame.data, done - frame.format.frame_time(), done);
    m_device.frame_from_pc(frame);
}

Time LineWatch::send_to_pc(const Frame& frame)
{
    Time arrives = m_pc->send_to_pc(frame);
    to_pc(frame.data, arrives - frame.format.frame_time(), arrives);
    return arrives;
}
