// Hints at the wrong turns a person takes with a device, each told once
// where the person sees it, never changing what the program does:
// - a backup whose first characters are no backup's header (the device's
//   send was started before talvek, or runs at another speed), after the
//   run;
// - a backup's Ready with nothing on the line for `quiet` (the device's
//   all-data send was never started);
// - nothing for `quiet` inside a stream file (the device stopped sending).
// A device that holds the line, or a PC that holds the device, is quiet
// for a reason and gets no quiet hint.
#pragma once

#include "host/host_clock.h"

#include <functional>
#include <optional>
#include <string>

class Pc98;
class SerialSlot;

class WrongTurns final : public HostSource {
public:
    static constexpr Time default_quiet = seconds(30);

    WrongTurns(Pc98& machine, SerialSlot& slot, Time quiet = default_quiet);

    // A line for a person, without "talvek: " or a line end.
    std::function<void(const std::string& hint)> tell;

    // After the run: the header hint, or nothing.
    std::optional<std::string> after_run() const;

    Watch watch(Time now) override;
    void service(short revents, Time now) override;

private:
    bool transfer_running() const;
    // When a quiet hint is due; -1 when none can be.
    Time quiet_due() const;

    Pc98& m_machine;
    SerialSlot& m_slot;
    Time m_quiet;
    Time m_started_at = -1; // the transfer was first seen running then
    bool m_ready_told = false;
    bool m_mid_file_told = false;
};

// The quiet span from the environment (TALVEK_QUIET_HINT_MS, for tests):
// a shorter one than the default, else the default.
Time quiet_span_from_environment();
