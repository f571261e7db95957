// The settings of the ttys this process has changed (the terminal's
// keyboard mode, a serial device made raw), kept where a signal handler
// can reach them: a crash, SIGQUIT or a signal that ends the process at
// once puts each of them back with restore_ttys_now. The owner puts its
// tty back itself on every ordinary way out; this is for the others.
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

    // `fd` is to get `settings` back; replaces what was set before.
    void set(int fd, const termios& settings);
    // Nothing to put back any more (the owner has done it).
    void clear() { m_fd = -1; }

    SignalSafeList<TtyRestore>::Link link;

private:
    friend void restore_ttys_now();
    volatile sig_atomic_t m_fd = -1;
    termios m_settings {};
};

// Puts back the settings of every armed entry; async-signal-safe.
void restore_ttys_now();
