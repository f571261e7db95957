#include "machine/host/serial_slot.h"

#include "machine/pc98.h"

#include <cstring>

SerialSlot::SerialSlot(Pc98& machine, HostClock& clock, std::string device)
    : m_machine(machine)
    , m_clock(clock)
    , m_path(std::move(device))
{
    // "  /Pdevice : 通信ポート [既定値=/dev/ttyS0]", in the usage text's style
    m_usage = std::string("  /Pdevice : \x92\xCA\x90\x4D\x83\x7C\x81\x5B\x83\x67 [\x8A\xF9\x92\xE8\x92\x6C=") + m_path + "]\n";
}

SerialSlot::~SerialSlot() { detach(); }

std::string SerialSlot::attach()
{
    detach();
    int error = 0;
    m_device = SerialDevice::open(m_path, m_clock, error);
    if (!m_device)
        return m_path + ": " + std::strerror(error);
    m_clock.add(*m_device);
    m_machine.attach_peer(m_device.get());
    return {};
}

void SerialSlot::detach()
{
    if (!m_device)
        return;
    m_machine.attach_peer(nullptr);
    m_clock.remove(*m_device);
    m_device.reset();
}
