/*
 * Drains a small pipe at a set pace on a thread and keeps what it read in m_got. The constructor
 * opens both ends, start_reading starts the thread, and finish joins it and reads the remainder.
 * m_quit stays set once a stop is asked for.
 */
#include "bench/support/slow_fifo.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

SlowFifo::SlowFifo(std::string path, Pace pace)
    : m_path(std::move(path))
    , m_pace(pace)
{
    if (::mkfifo(m_path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + m_path + ": " + std::strerror(errno));
    m_reader = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing fails while a FIFO has no reader, so this must follow the
    // reader's open.
    m_holder = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::fcntl(m_reader, F_SETPIPE_SZ, pipe_size);
}

SlowFifo::~SlowFifo()
{
    stop_reading();
    if (m_holder >= 0)
        ::close(m_holder);
}

void SlowFifo::start_reading()
{
    m_thread = std::thread([this] { read_slowly(); });
}

void SlowFifo::read_slowly()
{
    using namespace std::chrono_literals;
    int held = 0;
    // Within 64 bytes of pipe_size counts as full: 4032 of 4096 ends the wait.
    while (m_pace.from_full && !m_quit && (::ioctl(m_reader, FIONREAD, &held) != 0 || held < pipe_size - 64))
        std::this_thread::sleep_for(10ms);
    std::vector<char> buffer(m_pace.bytes_per_read);
    while (!m_quit) {
        ssize_t got = ::read(m_reader, buffer.data(), buffer.size());
        if (got > 0) {
            std::lock_guard lock(m_mutex);
            m_got.append(buffer.data(), size_t(got));
        }
        std::this_thread::sleep_for(100ms);
    }
}

void SlowFifo::stop_thread()
{
    m_quit = true;
    if (m_thread.joinable())
        m_thread.join();
}

void SlowFifo::stop_reading()
{
    stop_thread();
    if (m_reader >= 0)
        ::close(m_reader);
    m_reader = -1;
}

std::string SlowFifo::finish()
{
    // The join comes first, so m_got and m_reader can then be used without the lock.
    stop_thread();
    if (m_holder >= 0)
        ::close(m_holder);
    m_holder = -1;
    if (m_reader >= 0) {
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(m_reader, buffer, sizeof buffer)) > 0)
            m_got.append(buffer, size_t(got));
    }
    stop_reading();
    return m_got;
}
