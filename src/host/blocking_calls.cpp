#include "host/blocking_calls.h"

#include "host/signals.h"
#include "machine/pc98.h"

#include <chrono>
#include <csignal>
#include <pthread.h>

namespace {

// A call that returns this soon never needed the machine to go on.
constexpr auto quick_call = std::chrono::microseconds(100);
// How often a call being given up is interrupted again (the first
// interrupt may come just before it blocks).
constexpr auto interrupt_interval = std::chrono::milliseconds(10);

// Interrupts the helper thread's call. Its default is to be ignored, so
// one sent from outside changes nothing.
constexpr int interrupt_signal = SIGURG;
struct sigaction old_interrupt;

std::atomic<bool> giving_up { false };

extern "C" void on_interrupt(int) { }

struct Flag {
    bool& flag;
    explicit Flag(bool& set)
        : flag(set)
    {
        flag = true;
    }
    ~Flag() { flag = false; }
};

}

BlockingCalls::BlockingCalls(HostClock& clock)
    : m_clock(clock)
{
    // No SA_RESTART: the interrupted call returns with EINTR.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_interrupt;
    ::sigaction(interrupt_signal, &action, &old_interrupt);
    // The helper thread takes no signal but its interrupt: the process's
    // signals are the main thread's.
    sigset_t all {};
    sigset_t old {};
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    m_thread = std::thread([this] { worker(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BlockingCalls::~BlockingCalls()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
    ::sigaction(interrupt_signal, &old_interrupt, nullptr);
}

bool BlockingCalls::given_up() { return giving_up.load(); }

void BlockingCalls::worker()
{
    sigset_t interrupt {};
    sigemptyset(&interrupt);
    sigaddset(&interrupt, interrupt_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);

    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_quit || m_job; });
        if (m_quit)
            return;
        const std::function<void()>* job = m_job;
        lock.unlock();
        (*job)();
        lock.lock();
        m_job = nullptr;
        m_done = true;
        m_changed.notify_all();
        m_clock.wake();
    }
}

bool BlockingCalls::wait_done(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit)
{
    return m_changed.wait_for(lock, limit, [this] { return m_done; });
}

bool BlockingCalls::give_up()
{
    giving_up = true;
    auto limit = std::chrono::steady_clock::now() + give_up_limit;
    std::unique_lock lock(m_mutex);
    while (!m_done && std::chrono::steady_clock::now() < limit) {
        ::pthread_kill(m_thread.native_handle(), interrupt_signal);
        wait_done(lock, std::chrono::duration_cast<std::chrono::milliseconds>(interrupt_interval));
    }
    bool returned = m_done;
    if (returned)
        giving_up = false;
    return returned;
}

void BlockingCalls::run(const std::function<void()>& call)
{
    if ((!m_machine && !m_ending_signal) || m_running) {
        call();
        return;
    }
    Flag running(m_running);
    Time started = m_clock.reading();

    std::unique_lock lock(m_mutex);
    m_done = false;
    m_job = &call;
    m_changed.notify_all();
    if (m_changed.wait_for(lock, quick_call, [this] { return m_done; }))
        return;
    m_blocked_since = started;
    struct Unblocked {
        Time& since;
        ~Unblocked() { since = -1; }
    } unblocked { m_blocked_since };

    if (!m_machine) {
        // The run has ended: no machine to serve, and little time.
        if (wait_done(lock, std::chrono::duration_cast<std::chrono::milliseconds>(give_up_limit)))
            return;
        lock.unlock();
        if (!give_up())
            end_at_once(m_ending_signal);
        return;
    }
    lock.unlock();

    auto done = [this] {
        std::lock_guard guard(m_mutex);
        return m_done;
    };
    try {
        m_machine->run_while([&] { return !done(); });
    } catch (const HostSignalExit& exit) {
        // The call owns its data until it returns: it is given up, and
        // one that will not return ends everything here.
        if (!give_up())
            end_at_once(exit.signal);
        throw;
    } catch (...) {
        std::unique_lock wait(m_mutex);
        m_changed.wait(wait, [this] { return m_done; });
        throw;
    }
}
