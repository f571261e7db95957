#include "machine/host/blocking_calls.h"

#include "machine/pc98.h"

#include <chrono>

namespace {

// A call that returns this soon never needed the machine to go on.
constexpr auto quick_call = std::chrono::microseconds(100);

}

BlockingCalls::BlockingCalls(HostClock& clock)
    : m_clock(clock)
    , m_thread([this] { worker(); })
{
}

BlockingCalls::~BlockingCalls()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void BlockingCalls::worker()
{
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

void BlockingCalls::run(const std::function<void()>& call)
{
    if (!m_machine || m_running) {
        call();
        return;
    }
    struct Running {
        bool& flag;
        explicit Running(bool& running)
            : flag(running)
        {
            flag = true;
        }
        ~Running() { flag = false; }
    } running(m_running);

    std::unique_lock lock(m_mutex);
    m_done = false;
    m_job = &call;
    m_changed.notify_all();
    if (m_changed.wait_for(lock, quick_call, [this] { return m_done; }))
        return;
    lock.unlock();

    auto done = [this] {
        std::lock_guard guard(m_mutex);
        return m_done;
    };
    try {
        m_machine->run_while([&] { return !done(); });
    } catch (...) {
        // The program is being ended from an interrupt; the call still
        // owns its data until it returns.
        std::unique_lock wait(m_mutex);
        m_changed.wait(wait, [this] { return m_done; });
        throw;
    }
}
