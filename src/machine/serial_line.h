// The RS-232C cable between the PC-9801's 8251A and the device at the far
// end. Characters travel in machine time: one lasts its start bit, data
// bits, parity bit and stop bits at the speed of its sender, and the
// receiver sees it when its last bit is done.
#pragma once

#include "machine/scheduler.h"

#include <algorithm>
#include <cstdint>

struct CharacterFormat {
    uint8_t data_bits = 8;      // 5 to 8
    uint8_t parity = 0;         // parity_none, parity_odd, parity_even
    uint8_t stop_half_bits = 2; // 2: one stop bit, 3: one and a half, 4: two
    Time bit_time = 0;          // 0 while the sender is not clocked

    static constexpr uint8_t parity_none = 0;
    static constexpr uint8_t parity_odd = 1;
    static constexpr uint8_t parity_even = 2;

    // Start bit, data bits, parity bit and stop bits.
    Time frame_time() const
    {
        Time half_bits = 2 * (1 + data_bits + (parity != parity_none ? 1 : 0)) + stop_half_bits;
        return half_bits * bit_time / 2;
    }
    uint32_t bits_per_second() const { return bit_time ? uint32_t((picoseconds_per_second + bit_time / 2) / bit_time) : 0; }
    // Bit times first: they tell formats apart most often, and FormatCheck
    // keeps an impossible one while it knows none.
    bool operator==(const CharacterFormat& other) const
    {
        return bit_time == other.bit_time && data_bits == other.data_bits && parity == other.parity
            && stop_half_bits == other.stop_half_bits;
    }
};

// One character on the wire.
struct Frame {
    uint8_t data = 0;
    CharacterFormat format;
    bool bad_parity = false; // the sender got the parity bit wrong
    bool bad_stop = false;   // the stop bit was low
    // Characters before this one were lost on the way (a receiver of the
    // far end's side overran): the PC's USART reports an overrun with it.
    bool lost_before = false;
};

// Whether a receiver set to `receiver` reads a character sent in `sender`'s
// format without a framing error: the same format, and bit times within 3 %
// of each other (a receiver samples the middle of each bit, and half a bit
// of drift over ten bits is lost).
inline bool frames_agree(const CharacterFormat& receiver, const CharacterFormat& sender)
{
    if (receiver.bit_time == 0 || sender.bit_time == 0)
        return false;
    if (receiver.data_bits != sender.data_bits || receiver.parity != sender.parity)
        return false;
    Time diff = receiver.bit_time > sender.bit_time ? receiver.bit_time - sender.bit_time : sender.bit_time - receiver.bit_time;
    return diff * 100 <= receiver.bit_time * 3;
}

// frames_agree for one receiver, whose sender keeps its format from one
// character to the next: the last sender's format that agreed is kept, so
// that a character of a run costs one compare. The receiver calls forget()
// whenever its own format changes.
class FormatCheck {
public:
    bool agrees(const CharacterFormat& receiver, const CharacterFormat& sender)
    {
        // No sender's bit time is negative, so none matches while nothing
        // is known.
        if (sender == m_sender)
            return true;
        if (!frames_agree(receiver, sender))
            return false;
        m_sender = sender;
        return true;
    }
    void forget() { m_sender.bit_time = unknown; }

private:
    static constexpr Time unknown = -1;
    CharacterFormat m_sender { .bit_time = unknown };
};

// Modem signals as the far end drives them (true: active).
struct PeerSignals {
    bool cts = true; // the PC's CS (clear to send)
    bool dsr = true;
    bool cd = true;  // carrier detect
    bool ci = false; // ring indicator
};

class SerialCable;

// A sender toward the PC whose characters follow one another as soon as
// the line is free (the device inside a stream file): the cable asks it
// for each character as the one before has arrived, so that a character
// costs one event and no call back of its own.
class StreamToPc {
public:
    static constexpr Time no_character = -1;
    // The line toward the PC is free from `start`: the character that
    // begins then, written into `frame`, and when its last bit is done
    // (start plus its frame time: the sender keeps its own); or
    // no_character to leave the line, and the sender starts again with
    // SerialCable::stream_to_pc.
    virtual Time next_to_pc(Time start, Frame& frame) = 0;

protected:
    ~StreamToPc() = default;
};

// The far end of the cable: the simulated device, a test's script, or a
// serial device of the host.
class SerialPeer {
public:
    virtual ~SerialPeer() = default;
    // Called once when the peer is plugged in; keep the cable to send.
    virtual void connected(SerialCable&) { }
    // A character from the PC has arrived (its last bit is done).
    virtual void frame_from_pc(const Frame&) = 0;
    // The PC holds its TxD low (send break) or lets it go.
    virtual void pc_break(bool) { }
    // The PC's DTR and RTS outputs changed.
    virtual void pc_lines(bool /*dtr*/, bool /*rts*/) { }
    // The PC's USART was given a new speed or character format.
    virtual void pc_format(const CharacterFormat&) { }
};

// What the far end can do to the PC's side of the cable.
class SerialCable {
public:
    virtual ~SerialCable() = default;
    virtual Scheduler& scheduler() = 0;
    // Starts a character toward the PC as soon as the line is free (now, or
    // when the characters already on their way are done). Returns the time
    // its last bit is done, when the PC's USART sees it.
    virtual Time send_to_pc(const Frame&) = 0;
    // Asks `sender` for a character to begin as soon as the line is free
    // (now, or when the characters already on their way are done), and for
    // the next one each time one has arrived, as an event scheduled right
    // after the arrival would, until it says no. A sender starts a stream
    // only once its last one has ended.
    virtual void stream_to_pc(StreamToPc& sender)
    {
        Frame frame;
        if (sender.next_to_pc(std::max(scheduler().now(), to_pc_idle_at()), frame) == StreamToPc::no_character)
            return;
        Time done = send_to_pc(frame);
        scheduler().at(done, [this, &sender] { stream_to_pc(sender); });
    }
    // A character that has already arrived whole (a host's tty hands them
    // over after their last bit): the PC's USART sees it at `done`, or now
    // if that has passed, and not before the characters already on their
    // way. Returns when it sees it.
    virtual Time arrived_for_pc(const Frame& frame, Time done)
    {
        (void)done;
        return send_to_pc(frame);
    }
    // When the characters already on their way toward the PC are done.
    virtual Time to_pc_idle_at() const = 0;
    // Holds the PC's RxD low from now (or from when the line is free) for
    // `duration`: a break.
    virtual void break_to_pc(Time duration) = 0;
    virtual void set_signals(const PeerSignals&) = 0;
    // The PC's current character format (what its USART is set to).
    virtual CharacterFormat pc_format() const = 0;
};
