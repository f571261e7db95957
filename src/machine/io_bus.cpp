// The ports that io_bus.h leaves to a call: set-up and the rare accesses,
// and every access while the bus is watched.
#include "machine/io_bus.h"

// The port services' full path: an event due, a reading of the host's
// clock or an interrupt waiting on the way in.
uint8_t Pc98::port_read_in_full(uint8_t port)
{
    ServiceCall call(*this, m_costs.port_access);
    return read_port(port);
}

void Pc98::port_write_in_full(uint8_t port, uint8_t value, Time cost)
{
    ServiceCall call(*this, cost);
    write_port(port, value);
}

// The way out once the access made an interrupt takeable.
uint8_t Pc98::leave_port_read(uint8_t value)
{
    leave_service();
    return value;
}

void Pc98::leave_port_write() { leave_service(); }

// A write is watched before the chip takes it: whether it is a mode byte
// depends on the state the chip is in.
void Pc98::write_port_watched(uint8_t port, uint8_t value)
{
    watch_access(port, true, value);
    write_port_unwatched(port, value);
}

uint8_t Pc98::read_port_watched(uint8_t port)
{
    uint8_t value = read_port_unwatched(port);
    watch_access(port, false, value);
    return value;
}

uint8_t Pc98::read_other_port(uint8_t port)
{
    switch (port) {
    case port_pic_command:
    case port_pic_data: {
        uint8_t value = m_pic.read(uint8_t(port >> 1)); // a poll acknowledges
        note_requests();
        return value;
    }
    case port_ppi_a:
    case port_ppi_b:
    case port_ppi_control:
        return m_system_port.read(uint8_t((port - port_ppi_a) >> 1));
    case port_pit_counter0:
    case 0x73:
    case port_pit_counter2:
    case port_pit_control:
        return m_timer.read(uint8_t((port - port_pit_counter0) >> 1));
    default:
        return 0xFF; // nobody answers
    }
}

void Pc98::write_other_port(uint8_t port, uint8_t value)
{
    switch (port) {
    case io_wait_port:
        ++m_wait_port_writes;
        break;
    case port_pic_data:
        m_pic.write(I8259::offset_data, value);
        note_requests();
        break;
    case port_usart_control:
        m_usart.write(true, value);
        break;
    case port_ppi_a:
    case port_ppi_b:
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
