// Sits in the cable between the virtual PC-9801 and the device and times
// the line on the way: how long each side held the other with XOFF (from
// the XOFF's arrival to the next XON's, or to now while it stands), and how
// long each side's line stood idle inside its stream files (between two
// data characters of one file), with the part of that when the other side
// held it.
#pragma once

#include "machine/serial_line.h"

#include <optional>
#include <vector>

class LineWatch final : public SerialPeer, public SerialCable, private StreamToPc {
public:
    static constexpr uint8_t xon = 0x11;
    static constexpr uint8_t xoff = 0x13;
    static constexpr uint8_t file_end = 0x1A;

    explicit LineWatch(SerialPeer& device)
        : m_device(device)
    {
    }

    // The PC's side.
    void connected(SerialCable& pc) override;
    void frame_from_pc(const Frame& frame) override;
    void pc_break(bool on) override { m_device.pc_break(on); }
    void pc_lines(bool dtr, bool rts) override { m_device.pc_lines(dtr, rts); }
    void pc_format(const CharacterFormat& format) override { m_device.pc_format(format); }

    // The device's side.
    Scheduler& scheduler() override { return *m_scheduler; }
    Time send_to_pc(const Frame& frame) override;
    void stream_to_pc(StreamToPc& sender) override
    {
        m_stream = &sender;
        m_pc->stream_to_pc(*this);
    }
    Time to_pc_idle_at() const override { return m_pc->to_pc_idle_at(); }
    void break_to_pc(Time duration) override { m_pc->break_to_pc(duration); }
    void set_signals(const PeerSignals& signals) override { m_pc->set_signals(signals); }
    CharacterFormat pc_format() const override { return m_pc->pc_format(); }

    struct Side {
        Time held = 0;          // this side's sending held by the other's XOFF
        unsigned xoffs = 0;     // XOFFs the other side sent
        Time idle_in_files = 0; // between data characters of one stream file
        Time held_idle_in_files = 0; // the part of that while held
    };
    // The PC as the sender (held by the device), and the device.
    Side pc() { return m_pc_side.report(now()); }
    Side device() { return m_device_side.report(now()); }

    // Keeps the arrival time of every data character, for the counts below.
    void keep_arrivals() { m_pc_side.keep_arrivals = m_device_side.keep_arrivals = true; }
    // Data characters that had arrived by `time` (their last bit done).
    size_t pc_data_by(Time time) const { return m_pc_side.arrived_by(time); }
    size_t device_data_by(Time time) const { return m_device_side.arrived_by(time); }
    // When the device's data character `index` (from 0) arrived.
    Time device_arrival(size_t index) const { return m_device_side.arrivals.at(index); }

private:
    // One direction of the line: the sender's data characters and the
    // holds the other side puts on it.
    struct Direction {
        std::vector<std::pair<Time, Time>> holds;
        std::optional<Time> held_since;
        Time held = 0; // holds that have ended
        unsigned xoffs = 0;
        // When the last data character was done, while it was inside a
        // stream file (not its end byte); -1 otherwise.
        Time last_in_file = -1;
        Time idle_in_files = 0;
        Time held_idle_in_files = 0;
        bool keep_arrivals = false;
        std::vector<Time> arrivals;

        void flow_byte(uint8_t byte, Time at);
        // A data character done at `done`. Inline, with what is rare out of
        // line: it comes with every character of the run that the
        // benchmarks measure.
        void data(uint8_t byte, Time start, Time done)
        {
            if (last_in_file >= 0 && start > last_in_file) [[unlikely]]
                idle_in_file(start);
            last_in_file = byte == file_end ? -1 : done;
            if (keep_arrivals) [[unlikely]]
                keep_arrival(done);
        }
        void idle_in_file(Time start);
        void keep_arrival(Time done);
        Time held_within(Time from, Time to);
        Side report(Time now) const;
        size_t arrived_by(Time time) const;
    };

    Time now() { return m_scheduler ? m_scheduler->now() : 0; }
    void watch_and_pass(const Frame& frame, Time done);
    // A character toward the PC that begins at `start` and arrives at
    // `arrives`.
    void to_pc(uint8_t byte, Time start, Time arrives)
    {
        if (byte == xon || byte == xoff)
            m_pc_side.flow_byte(byte, arrives);
        else
            m_device_side.data(byte, start, arrives);
    }
    // The device's stream passes on its way to the PC.
    Time next_to_pc(Time start, Frame& frame) override
    {
        Time done = m_stream->next_to_pc(start, frame);
        if (done != no_character)
            to_pc(frame.data, start, done);
        return done;
    }

    SerialPeer& m_device;
    SerialCable* m_pc = nullptr;
    StreamToPc* m_stream = nullptr; // the device's, while it streams
    Scheduler* m_scheduler = nullptr; // the PC's, kept when it is plugged in
    Direction m_pc_side;     // the PC sends, the device holds it
    Direction m_device_side; // the device sends, the PC holds it
};
