// Intel 8253 programmable interval timer. On the PC-9801 counter 2 is the
// RS-232C baud-rate generator: counters at 0x71, 0x73, 0x75, control word
// at 0x77. Only counter 2's output is modelled as a clock; the other
// counters take their writes and do nothing.
#pragma once

#include "machine/chips/chip_callback.h"
#include "machine/chips/chip_trace.h"
#include "machine/scheduler.h"

#include <cstdint>

class I8253 {
public:
    // Offsets (PC-9801 port = 0x71 + 2 * offset).
    static constexpr uint8_t offset_counter0 = 0;
    static constexpr uint8_t offset_counter1 = 1;
    static constexpr uint8_t offset_counter2 = 2;
    static constexpr uint8_t offset_control = 3;

    // `clock_hz`: the timer's input clock, 2457600 or 1996800 on the PC-9801.
    explicit I8253(uint32_t clock_hz);

    uint8_t read(uint8_t offset);
    void write(uint8_t offset, uint8_t value);

    // The period of counter 2's output in picoseconds (count / clock; a
    // count of 0 counts 65536), 0 before a count was loaded.
    Time out2_period() const;
    // Called when counter 2's output period changes.
    ChipCallback<void(Time period)> out2_period_changed;

    // Each control word and count loaded, in words (chip_trace.h).
    ChipTrace trace { "8253" };

    uint16_t count(int counter) const; // the count last loaded
    uint32_t clock_hz() const;

private:
    // Control word.
    static constexpr uint8_t control_select = 0xC0;    // counter 0 to 2 (3 is not valid on the 8253)
    static constexpr uint8_t control_read_load = 0x30; // 00 latch, 01 low byte, 10 high byte, 11 low then high
    static constexpr uint8_t control_mode = 0x0E;
    static constexpr uint8_t control_bcd = 0x01;
    static constexpr uint8_t read_load_latch = 0x00;
    static constexpr uint8_t read_load_low = 0x10;
    static constexpr uint8_t read_load_high = 0x20;
    static constexpr uint8_t read_load_both = 0x30;

    struct Counter {
        uint8_t control = read_load_both | 0x06; // low then high, mode 3, binary
        uint16_t count = 0;  // the count last loaded
        uint8_t low = 0;     // the low byte of a count whose high byte is still to come
        bool write_high_next = false;
        bool read_high_next = false;
        bool latched = false;
        uint16_t latch = 0;
    };

    void count_loaded(int counter);
    void set_out2_period(Time period);

    uint32_t m_clock_hz;
    Counter m_counters[3];
    Time m_out2_period = 0;
};
