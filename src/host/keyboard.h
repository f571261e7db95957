// The keyboard of the virtual PC-9801 on a host: one key without echo from
// the terminal when standard input is one, else one byte of standard
// input; the end of the input answers N. Keys are read only while the
// program waits for one, so nothing is taken from the input that the
// program does not ask for.
#pragma once

#include "host/host_clock.h"
#include "host/tty_restore.h"

#include <termios.h>

class Pc98;

// The terminal's mode while the program runs: no echo, each key as it is
// typed (Ctrl-C still raises SIGINT, output is left as it was). Put back by
// restore() and by the destructor.
class KeyboardMode {
public:
    explicit KeyboardMode(int fd);
    ~KeyboardMode();
    KeyboardMode(const KeyboardMode&) = delete;
    KeyboardMode& operator=(const KeyboardMode&) = delete;

    void restore(); // for a stop (Ctrl-Z) and at the end
    void apply();   // again, after the stop
    bool applied() const { return m_applied; }

private:
    int m_fd;
    bool m_saved = false;
    bool m_applied = false;
    termios m_original {};
    TtyRestore m_restore; // for a crash while the keys are raw
};

class Keyboard final : public HostSource {
public:
    static constexpr uint16_t end_of_input_key = 'N';

    Keyboard(int fd, Pc98& machine);

    Watch watch(Time now) override;
    void service(short revents, Time now) override;

private:
    int m_fd;
    Pc98& m_machine;
    bool m_ended = false;
};
