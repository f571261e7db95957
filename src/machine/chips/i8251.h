// Intel 8251A USART, asynchronous use. On the PC-9801: data at 0x30,
// command and status at 0x32 (A0 selects control).
#pragma once

#include "machine/chips/chip_callback.h"
#include "machine/chips/chip_trace.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"

#include <cstdint>

class I8251 {
public:
    // Status register.
    static constexpr uint8_t status_txrdy = 0x01;   // transmit buffer empty
    static constexpr uint8_t status_rxrdy = 0x02;
    static constexpr uint8_t status_txempty = 0x04; // buffer and shift register empty
    static constexpr uint8_t status_pe = 0x08;
    static constexpr uint8_t status_oe = 0x10;
    static constexpr uint8_t status_fe = 0x20;
    static constexpr uint8_t status_brkdet = 0x40; // SYNDET/BRKDET
    static constexpr uint8_t status_dsr = 0x80;

    // Command register.
    static constexpr uint8_t command_txen = 0x01;
    static constexpr uint8_t command_dtr = 0x02;
    static constexpr uint8_t command_rxe = 0x04;
    static constexpr uint8_t command_sbrk = 0x08;
    static constexpr uint8_t command_er = 0x10; // error reset
    static constexpr uint8_t command_rts = 0x20;
    static constexpr uint8_t command_ir = 0x40; // internal reset
    static constexpr uint8_t command_eh = 0x80; // enter hunt (synchronous only)

    // Which control byte the chip expects next.
    enum class ControlState { Mode, Sync1, Sync2, Command };

    // Recovery after a write (data sheet, tRV): the chip's clock periods
    // (CLK, not the baud-rate clock) before it may be accessed again.
    static constexpr int recovery_cycles_after_mode = 6;
    static constexpr int recovery_cycles_after_write = 8; // asynchronous mode
    // The recovery time at a CLK of `clock_hz`, rounded up to the picosecond.
    static Time recovery_time(uint32_t clock_hz, bool after_mode_byte);

    explicit I8251(Scheduler&);
    ~I8251(); // cancels the chip's pending events
    I8251(const I8251&) = delete;
    I8251& operator=(const I8251&) = delete;

    // The RESET pin: back to expecting a mode byte, command 0.
    void reset();

    // Bus side. `control` is A0 (C/D): status and command; else data. The
    // data port and the status, which every character takes, inline; the
    // control bytes out of line.
    uint8_t read(bool control)
    {
        if (control)
            return m_status;
        m_status &= uint8_t(~status_rxrdy);
        update_outputs();
        return m_rx_data;
    }
    void write(bool control, uint8_t value)
    {
        if (control) {
            write_control(value);
            return;
        }
        // A write into a full buffer replaces the byte waiting there, and is
        // the chip's to send only once TxEN and CTS are active (start_transmit
        // with the buffer just filled).
        m_tx_buffer = value;
        m_status &= uint8_t(~(status_txrdy | status_txempty));
        m_tx_committed = m_tx_allowed != 0;
        if (m_tx_committed && !m_tx_shifting)
            load_shift_register();
        update_outputs();
    }

    // The TxC and RxC inputs: the period of the baud-rate clock (8253
    // counter 2's output). The bit time is the clock factor times it.
    void set_clock_period(Time period);

    // Inputs from the cable.
    void set_cts(bool active);
    void set_dsr(bool active);
    void rx_frame(const Frame&);  // a character's last bit is done on RxD
    void rx_line_low(bool low);   // RxD held low (a break) or released

    // Output pins. TxRDY = buffer empty and TxEN and CTS; RxRDY; TxEMPTY.
    bool txrdy_output() const { return m_status & m_tx_allowed; }
    bool rxrdy_output() const { return m_status & status_rxrdy; }
    bool txempty_output() const { return m_status & status_txempty; }
    // The three pins as one byte, as outputs_changed last reported them.
    static constexpr uint8_t pin_rxrdy = 0x01;
    static constexpr uint8_t pin_txempty = 0x02;
    static constexpr uint8_t pin_txrdy = 0x04;
    uint8_t output_pins() const { return m_pins; }
    // Called whenever one of the three output pins changed.
    ChipCallback<void()> outputs_changed;

    // Transmit side toward the cable.
    ChipCallback<void(const Frame&)> tx_frame_done; // a character's last bit is out
    ChipCallback<void(bool)> tx_break;              // TxD held low (send break) or released
    ChipCallback<void(bool dtr, bool rts)> modem_outputs_changed;
    ChipCallback<void(const CharacterFormat&)> format_changed;

    // Each mode and command byte, in words (chip_trace.h).
    ChipTrace trace { "8251A" };

    // State, for the machine and for tests.
    CharacterFormat format() const { return m_format; }
    ControlState control_state() const;
    uint8_t mode_byte() const;
    uint8_t command_byte() const;
    uint8_t status() const { return m_status; } // as a read of the status port would give it

private:
    // Mode byte.
    static constexpr uint8_t mode_clock_factor = 0x03; // 00 synchronous, 01 x1, 10 x16, 11 x64
    static constexpr uint8_t mode_length = 0x0C;       // 5 + (bits >> 2) data bits
    static constexpr uint8_t mode_parity_enable = 0x10;
    static constexpr uint8_t mode_parity_even = 0x20;
    static constexpr uint8_t mode_stop_bits = 0xC0;    // 01 one, 10 one and a half, 11 two
    static constexpr uint8_t mode_single_sync = 0x80;  // synchronous mode: one sync character

    static constexpr uint8_t status_errors = status_pe | status_oe | status_fe;

    bool synchronous() const { return (m_mode & mode_clock_factor) == 0; }
    void trace_mode() const;
    void trace_command(uint8_t value) const;
    void internal_reset();
    [[gnu::noinline]] void write_control(uint8_t value);
    void write_mode(uint8_t value);
    void write_command(uint8_t value);
    // Out of line, and the shift register's loading apart from it: most
    // calls find it busy or nothing to send, and need no registers saved.
    [[gnu::noinline]] void start_transmit();
    [[gnu::noinline]] void load_shift_register();
    // With a byte in the buffer: it is the chip's to send from now on while
    // TxEN and CTS are active, and goes once the shift register is free.
    void take_buffer()
    {
        m_tx_committed = m_tx_committed || m_tx_allowed;
        if (m_tx_committed && !m_tx_shifting)
            load_shift_register();
    }
    void transmit_done();
    void receive(uint8_t data, uint8_t errors);
    void schedule_break_frame();
    void break_frame_done();
    void set_brkdet(bool on);
    void update_tx_allowed() { m_tx_allowed = (m_command & command_txen) && m_cts ? status_txrdy : 0; }
    // The pins follow from the status: RxRDY and TxEMPTY as it shows them,
    // TxRDY while TxEN and CTS are active too.
    void update_outputs()
    {
        static_assert(status_rxrdy >> 1 == pin_rxrdy && status_txempty >> 1 == pin_txempty && status_txrdy << 2 == pin_txrdy);
        auto pins = uint8_t(((m_status >> 1) & (pin_rxrdy | pin_txempty)) | ((m_status & m_tx_allowed) << 2));
        if (pins == m_pins)
            return;
        m_pins = pins;
        outputs_changed();
    }
    void update_format();
    CharacterFormat format_of_mode() const;

    Scheduler& m_scheduler;
    ControlState m_state = ControlState::Mode;
    uint8_t m_mode = 0;
    uint8_t m_command = 0;
    uint8_t m_sync[2] {};
    Time m_clock_period = 0;
    CharacterFormat m_format; // of m_mode and m_clock_period
    Time m_frame_time = 0;    // of m_format
    uint8_t m_data_mask = 0xFF; // of m_format's data bits
    FormatCheck m_format_check; // senders' formats against m_format
    bool m_cts = false;
    // The status register as a read gives it, kept at every change of what
    // it shows: TxRDY is the buffer's being empty, RxRDY a character's
    // waiting, TxEMPTY the buffer's and the shift register's being empty.
    uint8_t m_status = status_txrdy | status_txempty;
    // status_txrdy while TxEN and CTS are active, else 0: what the TxRDY pin
    // adds to the buffer's being empty.
    uint8_t m_tx_allowed = 0;

    // Transmitter: the buffer the CPU writes and the shift register on TxD.
    uint8_t m_tx_buffer = 0;
    bool m_tx_committed = false; // the buffer's byte was there while TxEN and CTS were active
    bool m_tx_shifting = false;
    bool m_tx_broken = false; // TxD was held low while the character was on the wire
    Frame m_tx_frame;
    Scheduler::EventId m_tx_event;

    // Receiver.
    uint8_t m_rx_data = 0;
    bool m_rx_break = false; // RxD low and being timed (not after a reset until it rose)
    int m_break_frames = 0; // whole frames RxD has been low
    bool m_brkdet = false; // shown in the status in asynchronous mode only
    Scheduler::EventId m_break_event;

    // The output pins as outputs_changed last reported them.
    uint8_t m_pins = pin_txempty;
};
