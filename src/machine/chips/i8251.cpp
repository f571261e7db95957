// Intel 8251A USART, asynchronous use.
//
// Control writes walk mode -> (sync 1 -> sync 2, synchronous mode only) ->
// command; an internal-reset command returns to mode. The transmitter has a
// buffer (what TxRDY reports) and a shift register (what TxEMPTY adds); the
// receiver has one holding register, so a character completing before the
// previous one was read replaces it and sets OE. Characters are whole
// frames in machine time: a transmitted one is handed on when its last bit
// is done, a received one arrives when its last bit is done.
//
// Synchronous mode is accepted (the control sequence depends on it) but not
// run: the chip then neither sends nor receives asynchronous characters.

#include "machine/chips/i8251.h"

I8251::I8251(Scheduler& scheduler)
    : m_scheduler(scheduler)
{
    update_format();
    reset();
}

I8251::~I8251()
{
    m_scheduler.cancel(m_tx_event);
    m_scheduler.cancel(m_break_event);
}

void I8251::reset() { internal_reset(); }

Time I8251::recovery_time(uint32_t clock_hz, bool after_mode_byte)
{
    Time cycles = after_mode_byte ? recovery_cycles_after_mode : recovery_cycles_after_write;
    return (cycles * picoseconds_per_second + clock_hz - 1) / clock_hz;
}

void I8251::internal_reset()
{
    uint8_t old_command = m_command;
    m_state = ControlState::Mode;
    m_command = 0;

    // The transmitter stops where it is: what was in the buffer and the
    // shift register is lost.
    m_scheduler.cancel(m_tx_event);
    m_tx_committed = false;
    m_tx_shifting = false;
    update_tx_allowed();

    // The buffers empty, no character and no error: only DSR stays.
    m_status = uint8_t((m_status & status_dsr) | status_txrdy | status_txempty);
    m_brkdet = false;
    // The receiver waits for RxD to go high before it looks at the line
    // again, so a break in progress is no longer timed.
    m_scheduler.cancel(m_break_event);
    m_rx_break = false;
    m_break_frames = 0;

    if (old_command & command_sbrk)
        tx_break(false);
    if (old_command & (command_dtr | command_rts))
        modem_outputs_changed(false, false);
    update_outputs();
}

void I8251::write_control(uint8_t value)
{
    switch (m_state) {
    case ControlState::Mode:
        write_mode(value);
        break;
    case ControlState::Sync1:
        m_sync[0] = value;
        m_state = (m_mode & mode_single_sync) ? ControlState::Command : ControlState::Sync2;
        break;
    case ControlState::Sync2:
        m_sync[1] = value;
        m_state = ControlState::Command;
        break;
    case ControlState::Command:
        write_command(value);
        break;
    }
}

void I8251::write_mode(uint8_t value)
{
    m_mode = value;
    update_format();
    if (trace.on())
        trace_mode();
    m_state = synchronous() ? ControlState::Sync1 : ControlState::Command;
    format_changed(format());
    schedule_break_frame();
}

void I8251::write_command(uint8_t value)
{
    if (value & command_ir) {
        if (trace.on())
            trace("command 0x%02X: internal reset", value);
        internal_reset();
        return;
    }
    if (trace.on())
        trace_command(value);
    uint8_t old = m_command;
    m_command = value;
    uint8_t changed = uint8_t(old ^ value);

    if (value & command_er)
        m_status &= uint8_t(~status_errors);
    // A disabled receiver does not report a character.
    if (!(value & command_rxe))
        m_status &= uint8_t(~status_rxrdy);
    if ((value & command_sbrk) && m_tx_shifting)
        m_tx_broken = true;
    update_tx_allowed();

    if (changed & command_sbrk)
        tx_break((value & command_sbrk) != 0);
    if (changed & (command_dtr | command_rts))
        modem_outputs_changed((value & command_dtr) != 0, (value & command_rts) != 0);
    start_transmit();
    update_outputs();
}

void I8251::set_clock_period(Time period)
{
    if (period == m_clock_period)
        return;
    m_clock_period = period;
    update_format();
    // A character already on the wire keeps the timing it started with.
    format_changed(format());
    start_transmit();
    schedule_break_frame();
    update_outputs();
}

void I8251::set_cts(bool active)
{
    m_cts = active;
    update_tx_allowed();
    start_transmit();
    update_outputs();
}

void I8251::set_dsr(bool active) { m_status = active ? uint8_t(m_status | status_dsr) : uint8_t(m_status & ~status_dsr); }

// ---- transmitter ----

// The buffer moves into the shift register while TxEN and CTS are active.
// A byte that was in the buffer while both were active is the chip's to
// send: it still goes when the shift register is free, even after TxEN or
// CTS went off.
void I8251::start_transmit()
{
    if (m_status & status_txrdy)
        return; // the buffer is empty
    take_buffer();
}

void I8251::load_shift_register()
{
    if (m_frame_time == 0)
        return; // no clock (or synchronous mode): nothing moves
    m_tx_frame.data = uint8_t(m_tx_buffer & m_data_mask);
    m_tx_frame.format = m_format; // the frame's bad_parity, bad_stop and lost_before stay clear
    // The buffer is empty again; the shift register is not.
    m_status = uint8_t((m_status | status_txrdy) & ~status_txempty);
    m_tx_committed = false;
    m_tx_shifting = true;
    m_tx_broken = (m_command & command_sbrk) != 0;
    m_scheduler.after(m_frame_time, [this] { transmit_done(); }, m_tx_event);
}

// The stop bit is done. The chip loads the next byte into the shift
// register right away, before the far end can react to this character.
void I8251::transmit_done()
{
    m_tx_event = {};
    m_tx_shifting = false;
    Frame done = m_tx_frame;
    bool reached_line = !m_tx_broken; // not while TxD was held low
    if (m_status & status_txrdy)
        m_status |= status_txempty; // nothing waits in the buffer
    else
        take_buffer();
    update_outputs();
    if (reached_line)
        tx_frame_done(done);
}

// ---- receiver ----

void I8251::rx_frame(const Frame& frame)
{
    if (!(m_command & command_rxe) || synchronous())
        return;
    CharacterFormat mine = format();
    uint8_t errors = 0;
    // The receiver samples one stop bit only: frames_agree ignores stop bits.
    if (!m_format_check.agrees(mine, frame.format) || frame.bad_stop)
        errors |= status_fe;
    if (mine.parity != CharacterFormat::parity_none && frame.bad_parity)
        errors |= status_pe;
    if (frame.lost_before)
        errors |= status_oe;
    receive(uint8_t(frame.data & m_data_mask), errors);
}

void I8251::receive(uint8_t data, uint8_t errors)
{
    if (m_status & status_rxrdy)
        errors |= status_oe;
    m_rx_data = data;
    m_status |= uint8_t(status_rxrdy | errors);
    update_outputs();
}

void I8251::rx_line_low(bool low)
{
    if (!low) {
        m_scheduler.cancel(m_break_event);
        m_rx_break = false;
        m_break_frames = 0;
        set_brkdet(false);
        return;
    }
    if (m_rx_break)
        return;
    m_rx_break = true;
    m_break_frames = 0;
    schedule_break_frame();
}

void I8251::schedule_break_frame()
{
    if (!m_rx_break || m_break_event.valid())
        return;
    if (m_frame_time > 0)
        m_break_event = m_scheduler.after(m_frame_time, [this] { break_frame_done(); });
}

// One more whole frame of RxD low: the receiver reads a character of zeros
// whose stop bit is low.
void I8251::break_frame_done()
{
    m_break_event = {};
    ++m_break_frames;
    if (m_break_frames >= 2)
        set_brkdet(true);
    if ((m_command & command_rxe) && !synchronous()) {
        uint8_t errors = status_fe;
        if (format().parity == CharacterFormat::parity_odd)
            errors |= status_pe; // zero data bits and a zero parity bit: even
        receive(0x00, errors);
    }
    schedule_break_frame();
}

// ---- outputs and state ----

void I8251::set_brkdet(bool on)
{
    m_brkdet = on;
    if (on && !synchronous())
        m_status |= status_brkdet;
    else
        m_status &= uint8_t(~status_brkdet);
}



// The format follows from the mode byte and the clock alone: worked out
// when either changes.
void I8251::update_format()
{
    m_format = format_of_mode();
    m_frame_time = m_format.frame_time();
    m_data_mask = uint8_t(0xFF >> (8 - m_format.data_bits));
    m_format_check.forget();
}

CharacterFormat I8251::format_of_mode() const
{
    CharacterFormat f;
    f.data_bits = uint8_t(5 + ((m_mode & mode_length) >> 2));
    if (!(m_mode & mode_parity_enable))
        f.parity = CharacterFormat::parity_none;
    else
        f.parity = (m_mode & mode_parity_even) ? CharacterFormat::parity_even : CharacterFormat::parity_odd;
    switch (m_mode & mode_stop_bits) {
    case 0x80:
        f.stop_half_bits = 3;
        break;
    case 0xC0:
        f.stop_half_bits = 4;
        break;
    default: // 01 one stop bit; 00 is not a valid asynchronous setting
        f.stop_half_bits = 2;
        break;
    }
    switch (m_mode & mode_clock_factor) {
    case 0x01:
        f.bit_time = m_clock_period;
        break;
    case 0x02:
        f.bit_time = 16 * m_clock_period;
        break;
    case 0x03:
        f.bit_time = 64 * m_clock_period;
        break;
    default:
        f.bit_time = 0; // synchronous: no asynchronous characters
        break;
    }
    return f;
}

I8251::ControlState I8251::control_state() const { return m_state; }
uint8_t I8251::mode_byte() const { return m_mode; }
uint8_t I8251::command_byte() const { return m_command; }

// ---- the trace ----

void I8251::trace_mode() const
{
    if (synchronous()) {
        trace("mode 0x%02X: synchronous", m_mode);
        return;
    }
    static const char* const factors[] = { "", "x1", "x16", "x64" };
    static const char* const stops[] = { "no valid", "1", "1.5", "2" };
    const char* parity = !(m_mode & mode_parity_enable) ? "no" : (m_mode & mode_parity_even) ? "even" : "odd";
    trace("mode 0x%02X: %d data bits, %s parity, stop bits %s, clock %s", m_mode, 5 + ((m_mode & mode_length) >> 2),
        parity, stops[m_mode >> 6], factors[m_mode & mode_clock_factor]);
}

void I8251::trace_command(uint8_t value) const
{
    static const char* const names[] = { " TxEN", " DTR", " RxE", " SBRK", " ER", " RTS", " IR", " EH" };
    std::string set;
    for (int bit = 0; bit < 8; ++bit) {
        if (value & (1u << bit))
            set += names[bit];
    }
    trace("command 0x%02X:%s", value, set.empty() ? " nothing" : set.c_str());
}
