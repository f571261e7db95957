// Host calls that may block (a slow disk, a pipe nobody reads) run on a
// helper thread while the machine goes on serving the line: its interrupts
// are taken and its characters move, so the driver's XOFF goes out in time
// whatever the host is doing.
#pragma once

#include "machine/host/host_clock.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Pc98;

class BlockingCalls {
public:
    explicit BlockingCalls(HostClock& clock);
    ~BlockingCalls();
    BlockingCalls(const BlockingCalls&) = delete;
    BlockingCalls& operator=(const BlockingCalls&) = delete;

    // The machine to keep running while a call blocks; null: none (the
    // call then simply runs).
    void serve(Pc98* machine) { m_machine = machine; }

    // Runs `call` (which must not touch the machine) and returns when it
    // has returned.
    void run(const std::function<void()>& call);

private:
    void worker();

    HostClock& m_clock;
    Pc98* m_machine = nullptr;
    bool m_running = false; // a call is under way (calls do not nest)

    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::function<void()>* m_job = nullptr;
    bool m_done = false;
    bool m_quit = false;
    std::thread m_thread;
};
