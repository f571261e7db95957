// Host calls that may block (a slow disk, a pipe nobody reads) run on a
// helper thread while the machine goes on serving the line: its interrupts
// are taken and its characters move, so the driver's XOFF goes out in time
// whatever the host is doing.
//
// A call is never the end of the program's hearing: when the run is ended
// (a signal) while a call blocks, the call is given up (its thread is
// interrupted and the call returns with EINTR, see given_up); one that
// still does not return ends the process by the signal at once, with the
// terminal and the line put back.
#pragma once

#include "host/host_clock.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Pc98;

class BlockingCalls {
public:
    // How long a call that is being given up may take to return.
    static constexpr auto give_up_limit = std::chrono::milliseconds(400);

    explicit BlockingCalls(HostClock& clock);
    ~BlockingCalls();
    BlockingCalls(const BlockingCalls&) = delete;
    BlockingCalls& operator=(const BlockingCalls&) = delete;

    // The machine to keep running while a call blocks; null: none (the
    // call then simply runs).
    void serve(Pc98* machine) { m_machine = machine; }

    // The run was ended by `signal`: from now on every call gets at most
    // give_up_limit, and one that takes longer ends the process by it.
    void end_quickly(int signal) { m_ending_signal = signal; }

    // Runs `call` (which must not touch the machine) and returns when it
    // has returned.
    void run(const std::function<void()>& call);

    // Since when the call under way has been blocking, in the clock's time;
    // -1 when none is.
    Time blocked_since() const { return m_blocked_since; }

    // For a call's own retry loop: an EINTR that means "give up" rather
    // than "try again".
    static bool given_up();

private:
    void worker();
    bool wait_done(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit);
    // Interrupts the call until it returns; false when it did not in time.
    bool give_up();

    HostClock& m_clock;
    Pc98* m_machine = nullptr;
    bool m_running = false; // a call is under way (calls do not nest)
    int m_ending_signal = 0;
    Time m_blocked_since = -1;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::function<void()>* m_job = nullptr;
    bool m_done = false;
    bool m_quit = false;
    std::thread m_thread;
};
