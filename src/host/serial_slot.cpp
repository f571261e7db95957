#include "host/serial_slot.h"

#include "host/device_hints.h"
#include "host/serial_ports.h"
#include "host/shown_text.h"
#include "machine/pc98.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

SerialSlot::SerialSlot(Pc98& machine, HostClock& clock, std::string device)
    : m_machine(machine)
    , m_clock(clock)
    , m_path(std::move(device))
    , m_lock_directory(UucpLock::host_directory())
{
    // "  /Pdevice : 通信ポート [既定値=/dev/ttyS0]", in the usage text's style
    m_usage = std::string("  /Pdevice : \x92\xCA\x90\x4D\x83\x7C\x81\x5B\x83\x67 [\x8A\xF9\x92\xE8\x92\x6C=") + m_path + "]\n";
}

SerialSlot::~SerialSlot() { detach(); }

std::string SerialSlot::attach()
{
    detach();
    m_hint.clear();
    // The console is no port to be taken unasked: its settings are the
    // console's, and nothing there answers.
    if (!m_chosen && is_system_console(m_path)) {
        m_hint = port_choice_hint(false, m_path, find_serial_ports());
        return m_path + ": the system console is on this device; it is not taken as the default port (/P" + m_path
            + " takes it)";
    }
    SerialDevice::OpenFailure failure;
    m_device = SerialDevice::open(m_path, m_clock, m_lock_directory, failure);
    if (!m_device) {
        m_hint = open_failure_hint(m_path, failure);
        if (m_hint.empty())
            m_hint = port_choice_hint(m_chosen, m_path, find_serial_ports());
        return m_path + ": " + std::strerror(failure.error);
    }
    if (warning && !m_lock_warned && !m_device->lock_note().empty()) {
        m_lock_warned = true;
        warning("no lock taken for " + m_path + ": " + escape_controls(m_device->lock_note())
            + "; flock and TIOCEXCL keep other programs off all the same");
    }
    if (notice && !m_named) {
        m_named = true;
        std::string text = "serial device " + m_path;
        if (char* resolved = ::realpath(m_path.c_str(), nullptr)) {
            if (m_path != resolved)
                text += " (" + escape_controls(resolved) + ")"; // where a link leads is its owner's choice
            std::free(resolved);
        }
        notice(text);
    }
    m_stop_pressed = false;
    m_hold_told = false;
    m_clock.add(*m_device);
    m_clock.add(*this);
    m_machine.attach_peer(m_device.get());
    return {};
}

void SerialSlot::detach()
{
    if (!m_device)
        return;
    note_failure();
    m_machine.attach_peer(nullptr);
    m_clock.remove(*this);
    m_clock.remove(*m_device);
    m_device.reset();
}

void SerialSlot::note_failure()
{
    if (m_failure || !m_device || !m_device->hung_up())
        return;
    std::string text = m_path + ": the serial device hung up";
    if (int error = m_device->hang_up_error())
        text += std::string(": ") + std::strerror(error);
    m_failure = text;
}

// The STOP key means something only while the program has taken it over
// (its transfer).
bool SerialSlot::transfer_running() const
{
    return m_machine.vector(vector_stop_key) != Pc98::default_vector(vector_stop_key);
}

HostSource::Watch SerialSlot::watch(Time now)
{
    Watch watch;
    if (!m_device)
        return watch;
    if (m_device->line_dead() && !m_stop_pressed)
        watch.deadline = std::max({ m_device->hung_up_at() + stop_grace, m_next_look, now });
    if (auto hold = m_device->device_hold(); hold && !m_hold_told) {
        Time due = std::max({ hold->since + hold_note_after, m_next_hold_look, now });
        if (watch.deadline < 0 || due < watch.deadline)
            watch.deadline = due;
    }
    return watch;
}

void SerialSlot::service(short, Time now)
{
    if (!m_device)
        return;
    note_hold(now);
    if (!m_device->hung_up())
        return;
    note_failure();
    if (!m_device->line_dead() || m_stop_pressed || now < m_device->hung_up_at() + stop_grace || now < m_next_look)
        return;
    // Until the program has taken over the STOP key, look again now and then.
    if (!transfer_running()) {
        m_next_look = now + stop_look_interval;
        return;
    }
    m_machine.press_stop();
    m_stop_pressed = true;
}

// A person who sees the bar stand still is told why, once.
void SerialSlot::note_hold(Time now)
{
    auto hold = m_device->device_hold();
    if (!hold || m_hold_told || now < hold->since + hold_note_after || now < m_next_hold_look)
        return;
    if (!transfer_running()) {
        m_next_hold_look = now + seconds(1);
        return;
    }
    m_hold_told = true;
    if (tell)
        tell(m_path + ": the device holds the line (" + hold->reason + "); waiting (STOP ends the run)");
}
