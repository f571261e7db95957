#include "host/host_clock.h"

#include "host/wake_pipe.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <time.h>
#include <unistd.h>

HostClock::HostClock()
    : m_start(std::chrono::steady_clock::now())
{
    open_wake_pipe(m_wake_pipe, "no pipe for the clock");
}

HostClock::~HostClock()
{
    ::close(m_wake_pipe[0]);
    ::close(m_wake_pipe[1]);
}

Time HostClock::reading() const
{
    auto elapsed = std::chrono::steady_clock::now() - m_start;
    return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 1000;
}

Time HostClock::now()
{
    Time time = reading();
    if (time - m_last_look >= look_interval && !m_looking) {
        look(0);
        time = m_last_look;
    }
    m_last_reading = std::max(m_last_reading, time);
    return m_last_reading;
}

void HostClock::wait(Time deadline)
{
    if (m_looking)
        return;
    Time time = reading();
    Time until = deadline;
    if (until >= 0 && until < m_rest_until)
        until = m_rest_until;
    for (HostSource* source : m_sources) {
        Time due = source->watch(time).deadline;
        if (due >= 0 && (until < 0 || due < until))
            until = due;
    }
    look(until < 0 ? -1 : std::max<Time>(0, until - time));
}

void HostClock::add(HostSource& source)
{
    if (std::find(m_sources.begin(), m_sources.end(), &source) == m_sources.end())
        m_sources.push_back(&source);
}

void HostClock::remove(HostSource& source) { std::erase(m_sources, &source); }

void HostClock::wake()
{
    char byte = 0;
    [[maybe_unused]] ssize_t written = ::write(m_wake_pipe[1], &byte, 1);
}

void HostClock::look(Time timeout)
{
    struct Looking {
        bool& flag;
        explicit Looking(bool& looking)
            : flag(looking)
        {
            flag = true;
        }
        ~Looking() { flag = false; }
    } looking(m_looking);

    Time time = reading();
    std::vector<HostSource*> sources = m_sources;
    std::vector<pollfd> fds;
    std::vector<int> slot(sources.size(), -1);
    fds.push_back({ m_wake_pipe[0], POLLIN, 0 });
    for (size_t i = 0; i < sources.size(); ++i) {
        HostSource::Watch watch = sources[i]->watch(time);
        if (watch.fd >= 0) {
            slot[i] = int(fds.size());
            fds.push_back({ watch.fd, watch.events, 0 });
        }
    }
    // poll() counts in milliseconds; the line needs finer deadlines (a
    // character lasts 0.52 ms at 19200 bps).
    timespec limit {};
    timespec* limit_pointer = nullptr;
    if (timeout >= 0) {
        Time nanoseconds = timeout / 1000;
        limit.tv_sec = time_t(nanoseconds / 1'000'000'000);
        limit.tv_nsec = long(nanoseconds % 1'000'000'000);
        limit_pointer = &limit;
    }
    int ready = ::ppoll(fds.data(), nfds_t(fds.size()), limit_pointer, nullptr);
    if (ready < 0)
        for (auto& fd : fds)
            fd.revents = 0;
    if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(m_wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    m_last_look = reading();
    m_last_reading = std::max(m_last_reading, m_last_look);
    for (size_t i = 0; i < sources.size(); ++i) {
        // A source removed by another's service is not served.
        if (std::find(m_sources.begin(), m_sources.end(), sources[i]) == m_sources.end())
            continue;
        sources[i]->service(slot[i] >= 0 ? fds[size_t(slot[i])].revents : short(0), m_last_look);
    }
}
