// The settings of the ttys this process has changed (the terminal's
// keyboard mode, a serial device made raw), the exclusive use (TIOCEXCL)
// it has taken and the output it has stopped (TCOOFF), kept where a signal
// handler can reach them: a crash, SIGQUIT or a signal that ends the
// process at once puts each of them back with restore_ttys_now. The owner
// puts its tty back itself on every ordinary way out; this is for the
// others. A TIOCEXCL left set, or an output left stopped, on a line whose
// other end stays open (a pty pair, a network serial bridge) would keep
// every later program out, root's too, or hold what it writes.
#pragma once

#include "host/signal_safe_list.h"

#include <csignal>
#include <termios.h>

class TtyRestore {
public:
    // In the list from construction to destruction; armed by set().
    TtyRestore();
    ~TtyRestore();
    TtyRestore(const TtyRestore&) = delete;
    TtyRestore& operator=(const TtyRestore&) = delete;

    // `fd` is to get `settings` back; replaces the settings set before.
    void set(int fd, const termios& settings);
    // `fd` is made exclusive: TIOCNXCL undoes it.
    void set_exclusive(int fd);
    // `fd`'s output is stopped (TCOOFF): TCOON starts it again; false once
    // the owner has started it itself.
    void set_output_stopped(int fd, bool stopped);
    // Nothing to put back any more (the owner has done it).
    void clear()
    {
        m_fd = -1;
        m_has_settings = 0;
        m_exclusive = 0;
        m_output_stopped = 0;
    }

    SignalSafeList<TtyRestore>::Link link;

private:
    friend void restore_ttys_now();
    // A handler that runs meanwhile sees no fd, or what goes with it whole.
    void arm(int fd, volatile sig_atomic_t& what);

    volatile sig_atomic_t m_fd = -1;
    volatile sig_atomic_t m_has_settings = 0;
    volatile sig_atomic_t m_exclusive = 0;
    volatile sig_atomic_t m_output_stopped = 0;
    termios m_settings {};
};

// Puts back the settings of every armed entry, starts its output where it
// was stopped and undoes its TIOCEXCL; async-signal-safe.
void restore_ttys_now();
