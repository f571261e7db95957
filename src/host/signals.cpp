#include "host/signals.h"

#include "host/keyboard.h"
#include "host/tty_restore.h"
#include "host/uucp_lock.h"
#include "host/wake_pipe.h"
#include "machine/pc98.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

int signal_pipe[2] = { -1, -1 };

// Signals that the clock serves: Ctrl-C, the termination signals, Ctrl-Z,
// and every other signal whose default is to end the program, which ends
// the run at once through the same clean-up (their numbers, the real-time
// ones included, all fit in the byte the pipe carries).
std::vector<int> watched_signals()
{
    std::vector<int> signals = { SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
        SIGPROF, SIGXCPU, SIGIO };
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGLOST
    signals.push_back(SIGLOST);
#endif
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        signals.push_back(number);
#endif
    return signals;
}

// Faults and SIGQUIT: the settings are put back from the handler and the
// signal takes its course (a core dump where it makes one).
constexpr std::array<int, 8> fatal = { SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP };
std::vector<int> watched;
std::vector<struct sigaction> old_watched;
struct sigaction old_fatal[fatal.size()];
struct sigaction old_pipe;
struct sigaction old_file_size;

void restore_all()
{
    restore_ttys_now();
    uucp_locks_remove_now();
}

extern "C" void on_watched(int signal)
{
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = ::write(signal_pipe[1], &number, 1);
    errno = saved;
}

extern "C" void on_fatal(int signal)
{
    restore_all();
    for (size_t i = 0; i < fatal.size(); ++i) {
        if (fatal[i] == signal)
            ::sigaction(signal, &old_fatal[i], nullptr);
    }
    ::raise(signal);
}

}

void end_at_once(int signal)
{
    restore_all();
    struct sigaction fallback {};
    sigemptyset(&fallback.sa_mask);
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only {};
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal); // a signal that does not end the program by default
}

SignalWatch::SignalWatch(Pc98& machine)
    : m_machine(machine)
{
    if (signal_pipe[0] >= 0)
        throw std::logic_error("one signal watch at a time");
    open_wake_pipe(signal_pipe, "no pipe for signals");
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_watched;
    watched = watched_signals();
    old_watched.assign(watched.size(), {});
    for (size_t i = 0; i < watched.size(); ++i) {
        ::sigaction(watched[i], nullptr, &old_watched[i]);
        // A signal ignored from the start stays ignored (nohup).
        if (old_watched[i].sa_handler != SIG_IGN)
            ::sigaction(watched[i], &action, nullptr);
    }
    action.sa_handler = on_fatal;
    action.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < fatal.size(); ++i)
        ::sigaction(fatal[i], &action, &old_fatal[i]);
    // A reader that went away, or a file over the size limit, makes a
    // write fail (EPIPE, EFBIG), not the program end.
    action.sa_handler = SIG_IGN;
    action.sa_flags = 0;
    ::sigaction(SIGPIPE, &action, &old_pipe);
    ::sigaction(SIGXFSZ, &action, &old_file_size);
}

SignalWatch::~SignalWatch()
{
    for (size_t i = 0; i < watched.size(); ++i)
        ::sigaction(watched[i], &old_watched[i], nullptr);
    for (size_t i = 0; i < fatal.size(); ++i)
        ::sigaction(fatal[i], &old_fatal[i], nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGXFSZ, &old_file_size, nullptr);
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
}

HostSource::Watch SignalWatch::watch(Time now)
{
    // After a termination signal the input has ended: a question the
    // program asks, then or later, is answered at once.
    Time deadline = m_input_ended && m_machine.waiting_for_key() ? now : -1;
    if (Time blocked = blocked_deadline(); blocked >= 0 && (deadline < 0 || blocked < deadline))
        deadline = blocked;
    return { signal_pipe[0], POLLIN, deadline };
}

Time SignalWatch::blocked_deadline() const
{
    if (!m_termination || !blocked_since)
        return -1;
    Time since = blocked_since();
    if (since < 0)
        return -1;
    return std::max(since, m_termination_time) + blocked_grace;
}

void SignalWatch::service(short revents, Time now)
{
    unsigned char numbers[16];
    ssize_t got;
    // The pipe is read only when poll() says it holds something.
    while ((revents & POLLIN) && (got = ::read(signal_pipe[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < got; ++i)
            handle(numbers[i], now);
    }
    // The program cannot see the STOP key while a host call of its own
    // blocks: the termination ends the run instead.
    if (Time blocked = blocked_deadline(); blocked >= 0 && now >= blocked)
        throw HostSignalExit { m_termination };
    if (m_input_ended && m_machine.waiting_for_key())
        m_machine.type_key(Keyboard::end_of_input_key);
}

void SignalWatch::handle(int signal, Time now)
{
    if (signal == SIGTSTP) {
        if (before_stop)
            before_stop();
        struct sigaction stop {};
        struct sigaction mine {};
        sigemptyset(&stop.sa_mask);
        stop.sa_handler = SIG_DFL;
        ::sigaction(SIGTSTP, &stop, &mine);
        ::raise(SIGTSTP); // returns once the job is continued
        ::sigaction(SIGTSTP, &mine, nullptr);
        if (after_continue)
            after_continue();
        return;
    }
    bool stops_first = signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
    if (!stops_first || ++m_terminations > 1)
        throw HostSignalExit { signal };
    if (signal == SIGINT) {
        m_machine.press_break();
        return;
    }
    m_machine.press_stop();
    m_input_ended = true;
    m_termination = signal;
    m_termination_time = now;
}
