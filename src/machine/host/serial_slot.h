// The /Pdevice option of a host: which serial device the RS-232C port is
// attached to, opened when the program is about to open the port.
#pragma once

#include "machine/attachments.h"
#include "machine/host/host_clock.h"
#include "machine/host/serial_device.h"

#include <memory>
#include <string>

class Pc98;

class SerialSlot final : public SerialDeviceSlot {
public:
    static constexpr const char* default_device = "/dev/ttyS0";

    SerialSlot(Pc98& machine, HostClock& clock, std::string device = default_device);
    ~SerialSlot() override;
    SerialSlot(const SerialSlot&) = delete;
    SerialSlot& operator=(const SerialSlot&) = delete;

    const char* usage_line() const override { return m_usage.c_str(); }
    void choose(const std::string& device) override { m_path = device; }
    std::string attach() override;
    // Unplugs the device and gives it back as it was found.
    void detach();

    const std::string& path() const { return m_path; }
    SerialDevice* device() { return m_device.get(); }

private:
    Pc98& m_machine;
    HostClock& m_clock;
    std::string m_path;
    std::string m_usage;
    std::unique_ptr<SerialDevice> m_device;
};
