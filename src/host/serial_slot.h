// The /Pdevice option of a host: which serial device the RS-232C port is
// attached to, opened when the program is about to open the port.
//
// A device that hangs up or fails during the run is a failed run. A program
// that reads the line learns of it from the break that the 8251A sees and
// ends its transfer itself; one that only sends would wait for ever on a
// line that carries nothing, so once the grace below has passed the STOP
// key ends its transfer, and the program's own clean-up runs as for any
// STOP. What went wrong is told once at the end (line_failure).
#pragma once

#include "machine/attachments.h"
#include "host/host_clock.h"
#include "host/serial_device.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class Pc98;

class SerialSlot final : public SerialDeviceSlot, public HostSource {
public:
    static constexpr const char* default_device = "/dev/ttyS0";
    // From the hang-up to the STOP key, for a program that has not ended
    // its transfer by then.
    static constexpr Time stop_grace = seconds(2);
    // How often to look whether the program has taken over the STOP key.
    static constexpr Time stop_look_interval = milliseconds(100);
    static constexpr Time hold_note_after = seconds(3);

    SerialSlot(Pc98& machine, HostClock& clock, std::string device = default_device);
    ~SerialSlot() override;
    SerialSlot(const SerialSlot&) = delete;
    SerialSlot& operator=(const SerialSlot&) = delete;

    const char* usage_line() const override { return m_usage.c_str(); }
    void choose(const std::string& device) override
    {
        m_path = device;
        m_chosen = true;
    }
    // Opens the device; on success it is named once through `notice`. The
    // default device is refused, unopened, when the system console is on
    // it; given with /P it is the user's choice.
    std::string attach() override;
    // The device hung up and the STOP key was pressed for it.
    bool line_lost() const override { return m_stop_pressed; }
    // Unplugs the device and gives it back as it was found.
    void detach();

    const std::string& path() const { return m_path; }
    SerialDevice* device() { return m_device.get(); }

    // Where the UUCP lock files are (the host's lock folder unless set).
    void set_lock_directory(std::string directory) { m_lock_directory = std::move(directory); }
    // Told a line for a person, without its line end: which device was
    // opened.
    std::function<void(const std::string&)> notice;
    // Told once, a line for standard error without its line end: a device
    // opened without its lock where the lock folder would not take it.
    std::function<void(const std::string&)> warning;
    // After a failed attach: what a person can do about it, or who has
    // the device (device_hints.h), else which ports there are to choose
    // with /P (serial_ports.h).
    const std::string& open_hint() const { return m_hint; }

    // "<device>: the serial device hung up[: <system's text>]" once the
    // device has hung up or failed in this run; the run is then no success.
    std::optional<std::string> line_failure() const { return m_failure; }
    // "<device>: the device holds the line (<why>); waiting (STOP ends the run)"
    std::function<void(const std::string& note)> tell;

    // HostSource: the STOP key for a dead line.
    Watch watch(Time now) override;
    void service(short revents, Time now) override;

private:
    void note_failure();
    bool transfer_running() const;
    void note_hold(Time now);

    Pc98& m_machine;
    HostClock& m_clock;
    std::string m_path;
    std::string m_usage;
    std::string m_lock_directory;
    std::string m_hint;
    bool m_chosen = false; // given with /P, not the default
    bool m_named = false;
    bool m_lock_warned = false;
    std::unique_ptr<SerialDevice> m_device;
    std::optional<std::string> m_failure;
    bool m_stop_pressed = false;
    Time m_next_look = 0;
    bool m_hold_told = false;
    Time m_next_hold_look = 0;
};
