// A serial port's modem lines as a person checking a cable wants them:
// the inputs CTS, DSR, CD and RI, read with TIOCMGET and shown as they
// change, while the port's own RTS and DTR are held as asked.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool cd = false;
    bool ri = false;
    bool operator==(const ModemInputs&) const = default;
};

// "CTS on   DSR off  CD off   RI off"
std::string describe(const ModemInputs& inputs);
// "CTS went off, RI went on"; empty when nothing changed.
std::string what_changed(const ModemInputs& before, const ModemInputs& now);

// The lines as they are read, written to `out` once at the start and
// again at each change, with what changed; CTS going off gets a word on
// what that means for talvek.
class ModemLineLog {
public:
    explicit ModemLineLog(FILE* out)
        : m_out(out)
    {
    }
    void show(double seconds, const ModemInputs& now);

private:
    FILE* m_out;
    std::optional<ModemInputs> m_shown;
};

// What `talvek_device lines` watches, and how it holds the port's own lines.
struct ModemWatch {
    std::string path;
    std::string lock_directory; // where its UUCP lock goes (none: empty)
    bool rts = true;
    bool dtr = true;
    std::optional<double> seconds; // none: until a signal
};

// Shows the lines on `out`, one line at the start and one at each change,
// until `*interrupted` is set or the time is over; the port is taken for
// this process alone (TtyPort) and its RTS and DTR are put back as
// they were. Returns the exit status: 0, 1 when the device
// went away, 2 when it cannot be opened or has no modem lines (a pty).
int watch_modem_lines(const ModemWatch& watch, const volatile int* interrupted, FILE* out);
