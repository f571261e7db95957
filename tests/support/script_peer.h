// A scriptable far end of the RS-232C cable for driver tests: characters
// toward the PC at chosen machine times (with bad parity or stop bits, or a
// break), a stream sent back to back that can honour XOFF/XON some
// characters late, and a record of everything that arrives from the PC.
#pragma once

#include "machine/serial_line.h"

#include <cstdint>
#include <vector>

class ScriptPeer final : public SerialPeer {
public:
    struct Arrival {
        Time time; // when its last bit was done
        Frame frame;
    };
    struct BreakEdge {
        Time time;
        bool on;
    };

    // A character in the PC's format as it stands at `when`, sent as soon
    // as the line is free from then.
    void send_at(Time when, uint8_t data, bool bad_parity = false, bool bad_stop = false);
    void send_now(uint8_t data, bool bad_parity = false, bool bad_stop = false);
    // RxD held low for `duration` from `when` (or from when the line is free).
    void break_at(Time when, Time duration);

    // Sends `bytes` back to back from `when`, one character after the
    // other, each in the PC's format of the moment.
    void stream(Time when, std::vector<uint8_t> bytes);
    // From now on an XOFF from the PC stops the stream after `latency` more
    // characters, the one on the wire counted (a USART with its shift
    // register and buffer loaded gives 2); an XON lets it go on.
    void honour_xon_xoff(unsigned latency);
    size_t streamed() const { return m_next; }

    const std::vector<Arrival>& received() const { return m_received; }
    std::vector<uint8_t> received_bytes() const;
    const std::vector<BreakEdge>& pc_breaks() const { return m_breaks; }
    bool pc_rts() const { return m_rts; }
    bool pc_dtr() const { return m_dtr; }

    void connected(SerialCable& cable) override { m_cable = &cable; }
    void frame_from_pc(const Frame& frame) override;
    void pc_break(bool on) override;
    void pc_lines(bool dtr, bool rts) override;

private:
    SerialCable& cable();
    Frame frame_of(uint8_t data, bool bad_parity, bool bad_stop);
    void pump();

    SerialCable* m_cable = nullptr;
    std::vector<Arrival> m_received;
    std::vector<BreakEdge> m_breaks;
    bool m_dtr = false;
    bool m_rts = false;

    std::vector<uint8_t> m_stream;
    size_t m_next = 0;
    bool m_pumping = false;     // a pump is scheduled or a character is on the wire
    Time m_on_wire_until = 0;   // the last stream character's last bit
    bool m_honour = false;
    unsigned m_latency = 0;
    bool m_held = false;
    unsigned m_allowance = 0;   // characters still to go after an XOFF
};
