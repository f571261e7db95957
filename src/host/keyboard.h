// The keyboard of the virtual PC-9801 on a host: one key without echo from
// the terminal when standard input is one, else one byte of standard
// input; the end of the input answers N. Keys are read only while the
// program waits for one, so nothing is taken from the input that the
// program does not ask for.
//
// A terminal is read only while the job is in the foreground, through a
// descriptor of its own that never blocks: a job moved to the background
// and back (Ctrl-Z, bg, fg) is never caught in a read in the shell's
// cooked mode, and the machine runs on meanwhile. A shell's fg of a job
// that runs in the background sends no SIGCONT: while it waits for a key
// there, the keyboard looks now and then whether the job has the terminal
// again, and says so (foreground_again), so the question is drawn again. An input that is not a
// terminal and gives non_answers_limit keys in a row that answer nothing
// (`yes '' |`, `< /dev/zero`) counts as ended: it never would.
#pragma once

#include "host/host_clock.h"
#include "host/tty_restore.h"

#include <functional>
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
    // Again, after a stop or in the foreground again: set anew even when
    // set before, since whoever had the terminal meanwhile (the shell
    // after a SIGSTOP) may have changed it.
    void apply();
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
    static constexpr unsigned non_answers_limit = 4096;
    static constexpr Time background_look_interval = milliseconds(200);

    // `fd`: standard input, not owned.
    Keyboard(int fd, Pc98& machine);
    ~Keyboard() override;
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // A job that waited for a key in the background has the terminal again.
    std::function<void()> foreground_again;

    Watch watch(Time now) override;
    void service(short revents, Time now) override;

private:
    bool in_background() const;
    void take(uint8_t key);

    int m_fd;               // what is read: the terminal's own descriptor, or `fd`
    bool m_terminal = false;
    bool m_own_fd = false;
    Pc98& m_machine;
    bool m_ended = false;
    unsigned m_non_answers = 0; // in a row, from an input that is not a terminal
    bool m_waited_in_background = false;
    Time m_next_look = 0;
};
