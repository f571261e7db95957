#include "support/script_peer.h"

#include <stdexcept>
#include <utility>

SerialCable& ScriptPeer::cable()
{
    if (!m_cable)
        throw std::logic_error("ScriptPeer: plug it into the machine first");
    return *m_cable;
}

Frame ScriptPeer::frame_of(uint8_t data, bool bad_parity, bool bad_stop)
{
    Frame frame;
    frame.data = data;
    frame.format = cable().pc_format();
    frame.bad_parity = bad_parity;
    frame.bad_stop = bad_stop;
    return frame;
}

void ScriptPeer::send_at(Time when, uint8_t data, bool bad_parity, bool bad_stop)
{
    cable().scheduler().at(when, [this, data, bad_parity, bad_stop] {
        cable().send_to_pc(frame_of(data, bad_parity, bad_stop));
    });
}

void ScriptPeer::send_now(uint8_t data, bool bad_parity, bool bad_stop)
{
    cable().send_to_pc(frame_of(data, bad_parity, bad_stop));
}

void ScriptPeer::break_at(Time when, Time duration)
{
    cable().scheduler().at(when, [this, duration] { cable().break_to_pc(duration); });
}

void ScriptPeer::stream(Time when, std::vector<uint8_t> bytes)
{
    m_stream = std::move(bytes);
    m_next = 0;
    m_pumping = true;
    cable().scheduler().at(when, [this] { pump(); });
}

void ScriptPeer::honour_xon_xoff(unsigned latency)
{
    m_honour = true;
    m_latency = latency;
}

// Starts the next stream character once the previous one is done, so that
// an XOFF can stop the stream between characters.
void ScriptPeer::pump()
{
    m_pumping = false;
    if (m_next >= m_stream.size())
        return;
    if (m_held) {
        if (m_allowance == 0)
            return;
        --m_allowance;
    }
    m_on_wire_until = cable().send_to_pc(frame_of(m_stream[m_next++], false, false));
    m_pumping = true;
    cable().scheduler().at(m_on_wire_until, [this] { pump(); });
}

void ScriptPeer::frame_from_pc(const Frame& frame)
{
    m_received.push_back({ cable().scheduler().now(), frame });
    if (!m_honour)
        return;
    if (frame.data == 0x13 && !m_held) {
        m_held = true;
        bool on_wire = m_on_wire_until > cable().scheduler().now();
        m_allowance = on_wire ? (m_latency > 0 ? m_latency - 1 : 0) : m_latency;
    } else if (frame.data == 0x11 && m_held) {
        m_held = false;
        if (!m_pumping)
            pump();
    }
}

void ScriptPeer::pc_break(bool on) { m_breaks.push_back({ cable().scheduler().now(), on }); }

void ScriptPeer::pc_lines(bool dtr, bool rts)
{
    m_dtr = dtr;
    m_rts = rts;
}

std::vector<uint8_t> ScriptPeer::received_bytes() const
{
    std::vector<uint8_t> bytes;
    for (const auto& arrival : m_received)
        bytes.push_back(arrival.frame.data);
    return bytes;
}
