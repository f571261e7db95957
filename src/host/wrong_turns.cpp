#include "host/wrong_turns.h"

#include "host/serial_slot.h"
#include "machine/pc98.h"
#include "transfer/stream.h"

#include <cstdlib>
#include <cstring>

WrongTurns::WrongTurns(Pc98& machine, SerialSlot& slot, Time quiet)
    : m_machine(machine)
    , m_slot(slot)
    , m_quiet(quiet)
{
}

// The STOP key is the program's only while its transfer runs.
bool WrongTurns::transfer_running() const
{
    return m_machine.vector(vector_stop_key) != Pc98::default_vector(vector_stop_key);
}

Time WrongTurns::quiet_due() const
{
    const SerialDevice* device = m_slot.device();
    if (!device || m_started_at < 0 || device->pc_sent_data() || device->device_hold() || device->pc_holds_device()
        || device->hung_up())
        return -1;
    const SerialDevice::Traffic& traffic = device->traffic();
    if (traffic.characters == 0)
        return m_ready_told ? -1 : m_started_at + m_quiet;
    if (m_mid_file_told || traffic.last == end_byte || device->backlog() > 0)
        return -1;
    return std::max(traffic.last_at, m_started_at) + m_quiet;
}

HostSource::Watch WrongTurns::watch(Time now)
{
    // Sources are looked at whenever the machine has run, so the
    // transfer's start is seen within a look.
    if (m_started_at < 0 && transfer_running())
        m_started_at = now;
    Watch watch;
    watch.deadline = quiet_due();
    return watch;
}

void WrongTurns::service(short, Time now)
{
    Time due = quiet_due();
    if (due < 0 || now < due || !transfer_running() || !tell)
        return;
    const std::string quiet = m_quiet % seconds(1) == 0 ? std::to_string(m_quiet / seconds(1)) + " s"
                                                        : std::to_string(m_quiet / milliseconds(1)) + " ms";
    if (m_slot.device()->traffic().characters == 0) {
        m_ready_told = true;
        tell("nothing has come on the line for " + quiet
            + ": start the device's all-data send now; STOP (Ctrl-C) ends the run");
        return;
    }
    m_mid_file_told = true;
    tell("nothing has come for " + quiet
        + " inside a stream file: the device seems to have stopped sending; STOP (Ctrl-C) ends the run, and the file is then no whole backup");
}

std::optional<std::string> WrongTurns::after_run() const
{
    const SerialDevice* device = m_slot.device();
    if (!device || device->pc_sent_data() || device->traffic().characters == 0)
        return std::nullopt;
    const SerialDevice::Traffic& traffic = device->traffic();
    size_t compared = std::min(traffic.first.size(), std::strlen(header_signature));
    if (!traffic.error_first && traffic.first.compare(0, compared, header_signature, compared) == 0)
        return std::nullopt;
    return "the line's first characters were no backup's header: start the device's all-data send after talvek "
           "shows Ready, not before, and at the speed given with /S (19200 unless told)";
}

Time quiet_span_from_environment()
{
    const char* text = std::getenv("TALVEK_QUIET_HINT_MS");
    if (!text || !*text)
        return WrongTurns::default_quiet;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end || value <= 0 || milliseconds(value) > WrongTurns::default_quiet)
        return WrongTurns::default_quiet;
    return milliseconds(value);
}
