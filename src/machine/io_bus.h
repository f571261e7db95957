// The I/O bus of the virtual PC-9801: which chip answers each port. Inline,
// for the port services alone (services.cpp): the call would cost about as
// much as the look at the port. The ports that every character takes (the
// 8251A's data and status, the 8255's port C and its bit set/reset, the
// 8259's end of interrupt) are handled here; the others out of line
// (io_bus.cpp), so that the services' common paths need few registers.
#pragma once

#include "machine/pc98.h"

inline uint8_t Pc98::port_read_service(uint8_t port)
{
    Pc98& m = running();
    if (!m.m_time.enter_busily(m.m_costs.port_access)) [[unlikely]]
        return m.port_read_in_full(port);
    uint8_t value = m.read_port(port);
    Pc98& after = running();
    if (after.interrupt_takeable_fast()) [[unlikely]]
        return after.leave_port_read(value);
    return value;
}

inline void Pc98::port_write_service(uint8_t port, uint8_t value)
{
    Pc98& m = running();
    Time cost = port == io_wait_port ? m.m_costs.wait_port : m.m_costs.port_access;
    if (!m.m_time.enter_busily(cost)) [[unlikely]] {
        m.port_write_in_full(port, value, cost);
        return;
    }
    m.write_port(port, value);
    Pc98& after = running();
    if (after.interrupt_takeable_fast()) [[unlikely]]
        after.leave_port_write();
}

inline uint8_t Pc98::read_port(uint8_t port)
{
    // Watched, the read goes its own way, so that the common one keeps
    // nothing across a call.
    if (m_watching_bus) [[unlikely]]
        return read_port_watched(port);
    return read_port_unwatched(port);
}

inline uint8_t Pc98::read_port_unwatched(uint8_t port)
{
    uint8_t value;
    switch (port) {
    case port_usart_data:
        value = m_usart.read(false);
        break;
    case port_usart_control:
        value = m_usart.read(true);
        break;
    case port_ppi_c:
        value = m_system_port.read(I8255::offset_port_c);
        break;
    default:
        value = read_other_port(port);
        break;
    }
    return value;
}

inline void Pc98::write_port(uint8_t port, uint8_t value)
{
    if (m_watching_bus) [[unlikely]] {
        write_port_watched(port, value);
        return;
    }
    write_port_unwatched(port, value);
}

inline void Pc98::write_port_unwatched(uint8_t port, uint8_t value)
{
    switch (port) {
    case port_pic_command:
        m_pic.write(I8259::offset_command, value);
        // An end of interrupt, which ends every handler, only ever lets a
        // request through that its level held back: with none pending,
        // nothing has changed.
        if (value != I8259::ocw2_nonspecific_eoi || m_pic.pending())
            note_requests();
        break;
    case port_usart_data:
        m_usart.write(false, value);
        break;
    case port_ppi_c:
        m_system_port.write(I8255::offset_port_c, value);
        break;
    case port_ppi_control:
        m_system_port.write(I8255::offset_control, value);
        break;
    default:
        write_other_port(port, value);
        break;
    }
}
