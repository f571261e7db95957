// Intel 8255 programmable peripheral interface as the PC-9801 system port.
//
// Each port has an output latch; a port (or half of port C) set as input
// reads its pins instead. A mode word clears all output latches, as on the
// chip. Port C's pins that are inputs are not wired to anything here and
// read back the latch.

#include "machine/chips/i8255.h"

I8255::I8255(uint8_t port_a, uint8_t port_b_other, uint8_t port_c)
    : m_port_a_in(port_a)
    , m_port_b_in(uint8_t(port_b_other & ~port_b_rs232c))
{
    m_out[offset_port_c] = port_c;
}

uint8_t I8255::read(uint8_t offset)
{
    switch (offset) {
    case offset_port_a:
        return (m_mode & mode_a_input) ? m_port_a_in : m_out[offset_port_a];
    case offset_port_b:
        return (m_mode & mode_b_input) ? uint8_t(m_port_b_in | m_rs232c) : m_out[offset_port_b];
    case offset_port_c:
        return m_out[offset_port_c];
    default:
        return 0xFF; // the control port cannot be read
    }
}

// Ports A and B, and a mode word.
void I8255::write_other(uint8_t offset, uint8_t value)
{
    switch (offset) {
    case offset_port_a:
    case offset_port_b:
        m_out[offset] = value;
        break;
    case offset_control:
        trace("mode 0x%02X", value);
        m_mode = value;
        m_out[offset_port_a] = 0;
        m_out[offset_port_b] = 0;
        set_port_c(0);
        break;
    default:
        break;
    }
}

void I8255::set_rs232c_inputs(bool ci, bool cs, bool cd)
{
    m_rs232c = uint8_t((ci ? 0 : port_b_ci) | (cs ? 0 : port_b_cs) | (cd ? 0 : port_b_cd));
}

uint8_t I8255::port_c() const { return m_out[offset_port_c]; }

