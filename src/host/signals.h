// Signals on a host. The first Ctrl-C (SIGINT) is the PC-9801's Ctrl-C:
// the key 0x03 and INT 23h, which stops a transfer as the STOP key does and
// answers N at a question. The first SIGTERM or SIGHUP stops a transfer as
// STOP does, and ends the input: the question being asked, or one asked
// after it, is answered N; once the program has ended, the process ends
// by that signal (its shell sees 128 + the signal). Any second one of
// these, and every other signal whose default ends a program (SIGUSR1,
// SIGALRM, SIGXCPU, the real-time ones, ...), ends the run at once through
// the same clean-up as every other way out (HostSignalExit), and then the
// process by that signal. Ctrl-Z puts the terminal back while the job is
// stopped. A crash or SIGQUIT puts back the terminal and the line settings
// (tty_restore.h) and removes the locks before the signal takes its course.
#pragma once

#include "host/host_clock.h"

#include <functional>

class Pc98;

// Thrown from the clock to end the run after a second termination signal.
struct HostSignalExit {
    int signal;
};

// Puts the ttys' settings back (tty_restore.h), removes the locks
// (uucp_lock.h) and ends the process by `signal` at once, without
// unwinding: for a host call that does not return when given up.
[[noreturn]] void end_at_once(int signal);

class SignalWatch final : public HostSource {
public:
    // Installs the handlers; the destructor puts the old ones back.
    explicit SignalWatch(Pc98& machine);
    ~SignalWatch() override;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Called around a stop of the job (Ctrl-Z).
    std::function<void()> before_stop;
    std::function<void()> after_continue;

    // Since when a host call has been blocking (-1: none is).
    std::function<Time()> blocked_since;
    // After SIGTERM or SIGHUP, a host call that blocks this long ends the
    // run, which cannot see its STOP key meanwhile.
    static constexpr Time blocked_grace = milliseconds(500);

    // The SIGTERM or SIGHUP that stopped the run (0: none), by which the
    // process ends once the program has.
    int termination() const { return m_termination; }

    Watch watch(Time now) override;
    void service(short revents, Time now) override;

private:
    void handle(int signal, Time now);
    Time blocked_deadline() const;

    Pc98& m_machine;
    unsigned m_terminations = 0;
    bool m_input_ended = false; // by SIGTERM or SIGHUP
    int m_termination = 0;
    Time m_termination_time = 0;
};
