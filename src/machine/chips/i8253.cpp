// Intel 8253 programmable interval timer.
//
// The counters are not run in time: a counter keeps the count last loaded,
// and a read gives that count (or the one latched by a counter-latch
// command). Counter 2's output is described by its period, which is what
// the 8251A needs of it as TxC/RxC.

#include "machine/chips/i8253.h"

I8253::I8253(uint32_t clock_hz)
    : m_clock_hz(clock_hz)
{
}

void I8253::write(uint8_t offset, uint8_t value)
{
    if (offset == offset_control) {
        int select = value >> 6;
        if (select == 3)
            return; // not a command on the 8253
        Counter& c = m_counters[select];
        if ((value & control_read_load) == read_load_latch) {
            if (!c.latched) {
                c.latched = true;
                c.latch = c.count;
                c.read_high_next = false;
            }
            return;
        }
        c.control = value;
        if (trace.on()) {
            static const char* const loads[] = { "latch", "low byte", "high byte", "low then high byte" };
            trace("counter %d: mode %d, %s%s", select, (value & control_mode) >> 1,
                loads[(value & control_read_load) >> 4], (value & control_bcd) ? ", BCD" : "");
        }
        c.write_high_next = false;
        c.read_high_next = false;
        c.latched = false;
        // A control word resets the counter: its output stays at its initial
        // level until a new count is written, so counter 2 gives no clock.
        if (select == 2)
            set_out2_period(0);
        return;
    }
    if (offset > offset_counter2)
        return;
    Counter& c = m_counters[offset];
    switch (c.control & control_read_load) {
    case read_load_low:
        c.count = value;
        count_loaded(offset);
        break;
    case read_load_high:
        c.count = uint16_t(value << 8);
        count_loaded(offset);
        break;
    default: // low then high; the count is taken when the high byte comes
        if (!c.write_high_next) {
            c.low = value;
            c.write_high_next = true;
        } else {
            c.count = uint16_t(value << 8 | c.low);
            c.write_high_next = false;
            count_loaded(offset);
        }
        break;
    }
}

uint8_t I8253::read(uint8_t offset)
{
    if (offset > offset_counter2)
        return 0xFF; // the control word cannot be read back on the 8253
    Counter& c = m_counters[offset];
    uint16_t value = c.latched ? c.latch : c.count;
    uint8_t byte = 0;
    bool done = true; // the whole count has been read
    switch (c.control & control_read_load) {
    case read_load_low:
        byte = uint8_t(value);
        break;
    case read_load_high:
        byte = uint8_t(value >> 8);
        break;
    default:
        byte = c.read_high_next ? uint8_t(value >> 8) : uint8_t(value);
        done = c.read_high_next;
        c.read_high_next = !c.read_high_next;
        break;
    }
    if (done)
        c.latched = false;
    return byte;
}

void I8253::count_loaded(int counter)
{
    if (trace.on())
        trace("counter %d: count %u", counter, unsigned(m_counters[counter].count));
    if (counter != 2)
        return;
    const Counter& c = m_counters[2];
    // Modes 2 and 3 (and their aliases 6 and 7) repeat; the others give one
    // pulse or edge and are no clock.
    uint8_t mode = uint8_t((c.control & control_mode) >> 1);
    if (!(mode & 0x02)) {
        set_out2_period(0);
        return;
    }
    int64_t divisor;
    if (c.control & control_bcd) {
        divisor = (c.count >> 12 & 0xF) * 1000 + (c.count >> 8 & 0xF) * 100 + (c.count >> 4 & 0xF) * 10 + (c.count & 0xF);
        if (divisor == 0)
            divisor = 10000;
    } else {
        divisor = c.count ? c.count : 65536;
    }
    set_out2_period(divisor * picoseconds_per_second / m_clock_hz);
}

void I8253::set_out2_period(Time period)
{
    if (period == m_out2_period)
        return;
    m_out2_period = period;
    out2_period_changed(period);
}

Time I8253::out2_period() const { return m_out2_period; }
uint16_t I8253::count(int counter) const { return counter >= 0 && counter < 3 ? m_counters[counter].count : 0; }
uint32_t I8253::clock_hz() const { return m_clock_hz; }
