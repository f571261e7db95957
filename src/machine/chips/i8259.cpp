// Intel 8259A programmable interrupt controller, 8086 mode, not cascaded
// as far as this model goes (the slave on IR7 is not modelled).

#include "machine/chips/i8259.h"

I8259::I8259(uint8_t vector_base, uint8_t mask)
    : m_imr(mask)
    , m_vector_base(uint8_t(vector_base & 0xF8))
{
    update_plain();
}

uint8_t I8259::read(uint8_t offset)
{
    if (offset == offset_data)
        return m_imr;
    if (m_poll) {
        // A poll command turns the next read into an acknowledge: bit 7 set
        // and the level when a request was pending.
        m_poll = false;
        if (auto level = pending_level()) {
            acknowledge();
            return uint8_t(0x80 | *level);
        }
        return 0x00;
    }
    return m_read_isr ? m_isr : m_irr;
}


void I8259::update_plain()
{
    m_plain = m_init == Init::Done && !(m_icw1 & icw1_level) && !(m_icw4 & icw4_auto_eoi) && !m_special_mask
        && m_lowest_priority == 7;
}

void I8259::write_register(uint8_t offset, uint8_t value)
{
    write_any_register(offset, value);
    update_plain();
    update_pending();
}

void I8259::write_any_register(uint8_t offset, uint8_t value)
{
    if (offset == offset_command) {
        if (value & icw1_select) {
            // Initialisation: mask, in-service and the edge-sense latches
            // are cleared; a request needs a new rising edge.
            if (trace.on())
                trace("ICW1 0x%02X: %s-triggered, %s%s", value, (value & icw1_level) ? "level" : "edge",
                    (value & icw1_single) ? "single" : "cascaded", (value & icw1_ic4) ? ", ICW4 follows" : "");
            m_icw1 = value;
            m_icw4 = 0;
            m_irr = (value & icw1_level) ? m_lines : 0;
            m_isr = 0;
            m_imr = 0;
            m_read_isr = false;
            m_poll = false;
            m_special_mask = false;
            m_rotate_in_auto_eoi = false;
            m_lowest_priority = 7;
            m_init = Init::Icw2;
        } else if (value & ocw3_select) {
            if (value & ocw3_read_register)
                m_read_isr = (value & ocw3_read_isr) != 0;
            m_poll = (value & ocw3_poll) != 0;
            if (value & ocw3_special_mask) {
                m_special_mask = (value & ocw3_set_special_mask) != 0;
                trace("special mask %s", m_special_mask ? "on" : "off");
            }
        } else {
            write_ocw2(value);
        }
        return;
    }
    switch (m_init) {
    case Init::Icw2:
        m_vector_base = uint8_t(value & 0xF8);
        trace("ICW2: vectors from 0x%02X", m_vector_base);
        if (!(m_icw1 & icw1_single))
            m_init = Init::Icw3;
        else
            m_init = (m_icw1 & icw1_ic4) ? Init::Icw4 : Init::Done;
        break;
    case Init::Icw3:
        // Which inputs have slaves: nothing to do without a slave model.
        trace("ICW3 0x%02X", value);
        m_init = (m_icw1 & icw1_ic4) ? Init::Icw4 : Init::Done;
        break;
    case Init::Icw4:
        m_icw4 = value;
        trace("ICW4 0x%02X%s", value, (value & icw4_auto_eoi) ? ": automatic end of interrupt" : "");
        m_init = Init::Done;
        break;
    case Init::Done:
        if (trace.on() && value != m_imr)
            trace("mask 0x%02X", value);
        m_imr = value;
        break;
    }
}

void I8259::write_ocw2(uint8_t value)
{
    int level = value & ocw2_level;
    bool rotate = (value & ocw2_rotate) != 0;
    if (value & ocw2_eoi) {
        if (value & ocw2_specific)
            end_of_interrupt(level, rotate);
        else if (int highest = highest_in_service(); highest >= 0)
            end_of_interrupt(highest, rotate);
    } else if (value & ocw2_specific) {
        if (rotate)
            m_lowest_priority = level; // set priority
        // else no operation
    } else {
        m_rotate_in_auto_eoi = rotate;
    }
}

void I8259::end_of_interrupt(int level, bool rotate)
{
    m_isr = uint8_t(m_isr & ~(1u << level));
    if (rotate)
        m_lowest_priority = level;
}

int I8259::highest_in_service() const
{
    uint8_t in_service = by_priority(m_isr);
    return in_service ? priority_level(std::countr_zero(in_service)) : -1;
}

std::optional<int> I8259::pending_level() const
{
    if (m_init != Init::Done)
        return std::nullopt;
    uint8_t requests = by_priority(uint8_t(m_irr & ~m_imr));
    if (requests == 0)
        return std::nullopt;
    int rank = std::countr_zero(requests);
    // An in-service level of equal or higher priority blocks it. In special
    // mask mode only a masked in-service level is out of the way.
    uint8_t blocking = by_priority(m_special_mask ? uint8_t(m_isr & ~m_imr) : m_isr);
    if (blocking & ((2u << rank) - 1))
        return std::nullopt;
    return priority_level(rank);
}

void I8259::update_pending_in_full()
{
    auto level = pending_level();
    m_pending = level ? uint8_t(1u << *level) : uint8_t(0);
}

uint8_t I8259::acknowledge()
{
    // The request went away: the default IR7.
    return acknowledge_pending().value_or(uint8_t(m_vector_base | 7));
}

std::optional<uint8_t> I8259::acknowledge_in_full()
{
    auto level = pending_level();
    if (!level)
        return std::nullopt;
    uint8_t bit = uint8_t(1u << *level);
    if (!(m_icw1 & icw1_level))
        m_irr &= uint8_t(~bit);
    if (!(m_icw4 & icw4_auto_eoi))
        m_isr |= bit;
    else if (m_rotate_in_auto_eoi) {
        m_lowest_priority = *level;
        update_plain();
    }
    update_pending();
    return uint8_t(m_vector_base | *level);
}

uint8_t I8259::vector_base() const { return m_vector_base; }
