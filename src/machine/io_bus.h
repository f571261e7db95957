// The I/O bus of the virtual PC-9801: which chip answers each port. Inline,
// for the port services alone (services.cpp): the call would cost about as
// much as the look at the port.
#pragma once

#include "machine/pc98.h"

inline uint8_t Pc98::read_port(uint8_t port)
{
    uint8_t value = 0xFF;
    switch (port) {
    case port_pic_command:
    case port_pic_data:
        value = m_pic.read(uint8_t(port >> 1)); // a poll acknowledges
        note_requests();
        break;
    case port_usart_data:
    case port_usart_control:
        value = m_usart.read(port == port_usart_control);
        break;
    case port_ppi_a:
    case port_ppi_b:
    case port_ppi_c:
    case port_ppi_control:
        value = m_system_port.read(uint8_t((port - port_ppi_a) >> 1));
        break;
    case port_pit_counter0:
    case 0x73:
    case port_pit_counter2:
    case port_pit_control:
        value = m_timer.read(uint8_t((port - port_pit_counter0) >> 1));
        break;
    default:
        break;
    }
    record(port, false, value);
    return value;
}

inline void Pc98::write_port(uint8_t port, uint8_t value)
{
    record(port, true, value);
    switch (port) {
    case io_wait_port:
        ++m_wait_port_writes;
        break;
    case port_pic_command:
    case port_pic_data:
        m_pic.write(uint8_t(port >> 1), value);
        note_requests();
        break;
    case port_usart_data:
    case port_usart_control:
        m_usart.write(port == port_usart_control, value);
        break;
    case port_ppi_a:
    case port_ppi_b:
    case port_ppi_c:
    case port_ppi_control:
        m_system_port.write(uint8_t((port - port_ppi_a) >> 1), value);
        break;
    case port_pit_counter0:
    case 0x73:
    case port_pit_counter2:
    case port_pit_control:
        m_timer.write(uint8_t((port - port_pit_counter0) >> 1), value);
        break;
    default:
        break;
    }
}
