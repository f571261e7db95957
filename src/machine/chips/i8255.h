// Intel 8255 as the PC-9801's system port: port A 0x31, port B 0x33, port
// C 0x35, control 0x37. Port B bits 7, 6, 5 are the RS-232C inputs CI, CS
// and CD (active low); port C bits 0, 1, 2 enable the RS-232C interrupts
// RxRDY, TxEMPTY and TxRDY; the other bits belong to other devices and keep
// their values.
#pragma once

#include "machine/chips/chip_callback.h"
#include "machine/chips/chip_trace.h"

#include <array>
#include <cstdint>

class I8255 {
public:
    static constexpr uint8_t offset_port_a = 0;
    static constexpr uint8_t offset_port_b = 1;
    static constexpr uint8_t offset_port_c = 2;
    static constexpr uint8_t offset_control = 3;

    static constexpr uint8_t port_b_ci = 0x80; // ring indicator, active low
    static constexpr uint8_t port_b_cs = 0x40; // clear to send, active low
    static constexpr uint8_t port_b_cd = 0x20; // carrier detect, active low

    static constexpr uint8_t port_c_rxrdy_enable = 0x01;
    static constexpr uint8_t port_c_txempty_enable = 0x02;
    static constexpr uint8_t port_c_txrdy_enable = 0x04;

    // `port_a`: the DIP-switch inputs; `port_b_other`: port B's bits that do
    // not belong to the RS-232C port; `port_c`: port C as the BIOS left it.
    I8255(uint8_t port_a, uint8_t port_b_other, uint8_t port_c);

    uint8_t read(uint8_t offset);
    // Port C and its bit set/reset, which every interrupt of the RS-232C
    // port takes, inline; the rest out of line.
    void write(uint8_t offset, uint8_t value)
    {
        if (offset == offset_control && !(value & control_mode_set)) {
            const BitCommand& command = bit_commands[value & (bit_select | bit_value)];
            set_port_c(uint8_t((m_out[offset_port_c] & command.keep) | command.set));
        } else if (offset == offset_port_c) {
            set_port_c(value);
        } else {
            write_other(offset, value);
        }
    }

    // The RS-232C inputs (true: active).
    void set_rs232c_inputs(bool ci, bool cs, bool cd);

    uint8_t port_c() const;
    // Called after every write that changes port C.
    ChipCallback<void(uint8_t port_c)> port_c_changed;

    // Each mode word, in words (chip_trace.h). Port C's bits, the RS-232C
    // interrupt enables, change at every interrupt: the bus trace has them.
    ChipTrace trace { "8255" };

private:
    // Control port: bit 7 set, a mode word; clear, a port C bit set/reset.
    static constexpr uint8_t control_mode_set = 0x80;
    static constexpr uint8_t mode_a_input = 0x10;
    static constexpr uint8_t mode_c_upper_input = 0x08;
    static constexpr uint8_t mode_b_input = 0x02;
    static constexpr uint8_t mode_c_lower_input = 0x01;
    static constexpr uint8_t mode_system_port = 0x92; // A and B inputs, C outputs, all mode 0
    static constexpr uint8_t bit_select = 0x0E;
    static constexpr uint8_t bit_value = 0x01;
    // Each bit set/reset command (its low four bits) as what it keeps of
    // port C and what it sets.
    struct BitCommand {
        uint8_t keep;
        uint8_t set;
    };
    static constexpr std::array<BitCommand, 16> bit_commands = [] {
        std::array<BitCommand, 16> commands {};
        for (unsigned command = 0; command < commands.size(); ++command) {
            auto bit = uint8_t(1u << ((command & bit_select) >> 1));
            commands[command] = { uint8_t(~bit), (command & bit_value) ? bit : uint8_t(0) };
        }
        return commands;
    }();
    static constexpr uint8_t port_b_rs232c = port_b_ci | port_b_cs | port_b_cd;

    [[gnu::noinline]] void write_other(uint8_t offset, uint8_t value);
    void set_port_c(uint8_t value)
    {
        if (value == m_out[offset_port_c])
            return;
        m_out[offset_port_c] = value;
        port_c_changed(value);
    }

    uint8_t m_mode = mode_system_port;
    uint8_t m_port_a_in;
    uint8_t m_port_b_in; // the other devices' bits; the RS-232C bits come from m_rs232c
    uint8_t m_rs232c = port_b_rs232c; // nothing active
    uint8_t m_out[3] {}; // output latches of A, B, C
};
