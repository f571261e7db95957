// Intel 8259A programmable interrupt controller, the PC-9801's master:
// ports 0x00 (A0 = 0) and 0x02 (A0 = 1). Fixed priority, IR0 highest.
#pragma once

#include "machine/chips/chip_trace.h"

#include <bit>
#include <cstdint>
#include <optional>

class I8259 {
public:
    static constexpr uint8_t offset_command = 0; // ICW1, OCW2, OCW3; read IRR or ISR
    static constexpr uint8_t offset_data = 1;    // ICW2 to ICW4, OCW1 (mask)

    static constexpr uint8_t ocw2_nonspecific_eoi = 0x20;

    // As the BIOS leaves it: initialised, edge-triggered, with this vector
    // base and mask.
    I8259(uint8_t vector_base, uint8_t mask);

    uint8_t read(uint8_t offset);
    // The nonspecific end of interrupt that ends every handler inline: the
    // rest takes registers to save (the trace's calls). Under fixed priority
    // the highest level in service is the lowest bit set.
    void write(uint8_t offset, uint8_t value)
    {
        if (offset == offset_command && value == ocw2_nonspecific_eoi && m_plain) [[likely]] {
            m_isr = uint8_t(m_isr & (m_isr - 1));
            m_pending = plain_pending();
            return;
        }
        write_register(offset, value);
    }

    // An interrupt request input. Edge-triggered: a rising edge sets the
    // request bit, and the line must stay high until the request is
    // acknowledged: a request whose line falls before is dropped. (In level
    // mode, ICW1 bit 3, the request follows the line.) Inline: the RS-232C
    // line rises and falls with every character.
    void set_irq(int line, bool level)
    {
        if (line < 0 || line > 7)
            return;
        auto bit = uint8_t(1u << line);
        bool was = (m_lines & bit) != 0;
        m_lines = level ? uint8_t(m_lines | bit) : uint8_t(m_lines & ~bit);
        if (m_icw1 & icw1_level) {
            m_irr = level ? uint8_t(m_irr | bit) : uint8_t(m_irr & ~bit);
        } else if (level) {
            if (was)
                return; // no edge
            m_irr |= bit;
        } else {
            // The input must stay high until INTA. Most often INTA came
            // first, and nothing changes.
            if (!(m_irr & bit))
                return;
            m_irr = uint8_t(m_irr & ~bit);
        }
        update_pending();
    }

    // The vector the CPU would get now: the highest-priority request that
    // is not masked and not blocked by an equal or higher in-service bit.
    // Worked out at every change of the requests, the mask, the levels in
    // service or the priority, so that the look costs a load.
    std::optional<uint8_t> pending_vector() const
    {
        if (m_pending == 0)
            return std::nullopt;
        return uint8_t(m_vector_base | __builtin_ctz(m_pending)); // not 0: no test for it
    }
    bool pending() const { return m_pending != 0; }
    // INTA: sets that in-service bit, clears its request, returns the vector.
    uint8_t acknowledge();
    // INTA for the vector pending_vector() would give: nullopt, and nothing
    // changes, when none is pending. Inline for the common set-up (see
    // m_plain), which every interrupt of the machine takes.
    std::optional<uint8_t> acknowledge_pending()
    {
        if (!m_plain) [[unlikely]]
            return acknowledge_in_full();
        uint8_t bit = m_pending;
        if (bit == 0)
            return std::nullopt;
        m_irr = uint8_t(m_irr & ~bit);
        m_isr = uint8_t(m_isr | bit);
        // It was the highest request: every other one ranks below it, and
        // its in-service bit now blocks them.
        m_pending = 0;
        return uint8_t(m_vector_base | __builtin_ctz(bit)); // bit is not 0: no test for it
    }

    uint8_t mask() const { return m_imr; }
    uint8_t requests() const { return m_irr; }
    // Whether an IR input is high; set_irq with the level it has changes
    // nothing.
    bool line_high(int line) const { return (m_lines >> line) & 1; }
    uint8_t in_service() const { return m_isr; }
    uint8_t vector_base() const;

    // Each initialisation word, change of the mask and of special mask mode,
    // in words (chip_trace.h); not the ends of interrupt, which come with
    // every interrupt.
    ChipTrace trace { "8259" };

private:
    // Writes to offset 0: ICW1 when bit 4 is set, else OCW3 when bit 3 is
    // set, else OCW2.
    static constexpr uint8_t icw1_select = 0x10;
    static constexpr uint8_t icw1_level = 0x08;
    static constexpr uint8_t icw1_single = 0x02;
    static constexpr uint8_t icw1_ic4 = 0x01;
    static constexpr uint8_t icw4_auto_eoi = 0x02;
    static constexpr uint8_t ocw3_select = 0x08;
    static constexpr uint8_t ocw3_special_mask = 0x40; // with bit 5: set (1) or reset (0)
    static constexpr uint8_t ocw3_set_special_mask = 0x20;
    static constexpr uint8_t ocw3_poll = 0x04;
    static constexpr uint8_t ocw3_read_register = 0x02; // with bit 0: ISR (1) or IRR (0)
    static constexpr uint8_t ocw3_read_isr = 0x01;
    static constexpr uint8_t ocw2_rotate = 0x80;
    static constexpr uint8_t ocw2_specific = 0x40;
    static constexpr uint8_t ocw2_eoi = 0x20;
    static constexpr uint8_t ocw2_level = 0x07;

    enum class Init { Done, Icw2, Icw3, Icw4 };

    [[gnu::noinline]] void write_register(uint8_t offset, uint8_t value);
    [[gnu::noinline]] std::optional<uint8_t> acknowledge_in_full();
    // Under fixed priority with IR0 highest (m_plain): the bit of the
    // level pending_vector gives, or 0. An in-service level at or above
    // blocks.
    uint8_t plain_pending() const
    {
        auto requests = uint8_t(m_irr & ~m_imr);
        auto bit = uint8_t(requests & -requests);
        return (m_isr & uint8_t(2 * bit - 1)) ? uint8_t(0) : bit;
    }
    void update_pending()
    {
        if (m_plain) [[likely]]
            m_pending = plain_pending();
        else
            update_pending_in_full();
    }
    [[gnu::noinline]] void update_pending_in_full();
    void write_any_register(uint8_t offset, uint8_t value);
    void update_plain();
    void write_ocw2(uint8_t value);
    int priority_level(int rank) const { return (m_lowest_priority + 1 + rank) & 7; }
    // Levels (one bit each) in priority order: bit 0 the highest-priority
    // level, the one after m_lowest_priority.
    uint8_t by_priority(uint8_t levels) const { return std::rotr(levels, m_lowest_priority + 1); }
    std::optional<int> pending_level() const;
    int highest_in_service() const; // -1 when none
    void end_of_interrupt(int level, bool rotate);

    uint8_t m_irr = 0;
    uint8_t m_isr = 0;
    uint8_t m_imr;
    uint8_t m_lines = 0; // the IR inputs as they are now
    uint8_t m_vector_base;
    uint8_t m_icw1 = icw1_select | icw1_ic4; // the PC-9801 master: cascaded, with ICW4
    uint8_t m_icw4 = 0x1D;                   // special fully nested, buffered master, 8086
    Init m_init = Init::Done;
    bool m_read_isr = false;
    bool m_poll = false;
    bool m_special_mask = false;
    bool m_rotate_in_auto_eoi = false;
    int m_lowest_priority = 7;
    // Initialised, edge-triggered, without automatic end of interrupt,
    // special mask mode or rotated priority, as the BIOS leaves it: INTA and
    // the nonspecific end of interrupt then take their short ways.
    bool m_plain = true;
    // The bit of the level pending_vector gives, or 0 (update_pending).
    uint8_t m_pending = 0;
};
