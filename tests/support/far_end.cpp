#include "support/far_end.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace e2e {

using Clock = std::chrono::steady_clock;

PtyPair::PtyPair()
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0
        || ::ptsname_r(m_master, name, sizeof name) != 0)
        throw std::runtime_error("no pty: " + std::string(std::strerror(errno)));
    m_path = name;
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios raw {};
    if (m_slave < 0 || ::tcgetattr(m_slave, &raw) != 0)
        throw std::runtime_error(m_path + ": " + std::strerror(errno));
    ::cfmakeraw(&raw);
    ::tcsetattr(m_slave, TCSANOW, &raw);
}

PtyPair::~PtyPair()
{
    ::close(m_slave);
    ::close(m_master);
}

// ---- paced ----

PacedFarEnd::PacedFarEnd(Settings settings)
    : m_settings(settings)
    , m_thread([this] { run(); })
{
}

PacedFarEnd::~PacedFarEnd()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_thread.join();
}

void PacedFarEnd::put_stale(const std::string& bytes)
{
    std::lock_guard lock(m_mutex);
    if (::write(m_pty.master(), bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        throw std::runtime_error("the stale bytes did not fit");
}

void PacedFarEnd::play(const std::string& bytes)
{
    std::lock_guard lock(m_mutex);
    m_stream += bytes;
    m_state.to_send = m_stream.size();
}

PacedFarEnd::State PacedFarEnd::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool PacedFarEnd::wait(const std::function<bool(const State&)>& done, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return done(m_state); });
}

void PacedFarEnd::run()
{
    const auto character = std::chrono::nanoseconds(10'000'000'000LL / m_settings.bits_per_second);
    const auto burst_time = character * m_settings.burst;
    Clock::time_point next_burst = Clock::now();
    size_t data_from_talvek = 0;
    for (;;) {
        pollfd watch { m_pty.master(), POLLIN, 0 };
        ::poll(&watch, 1, 1);
        std::lock_guard lock(m_mutex);
        if (m_quit)
            return;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(m_pty.master(), buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                char byte = buffer[i];
                m_state.from_talvek += byte;
                if (byte == 0x13)
                    m_state.held = true;
                else if (byte == 0x11)
                    m_state.held = false;
                else if (++data_from_talvek >= m_settings.xoff_after && !m_state.held_talvek) {
                    char xoff = 0x13;
                    if (::write(m_pty.master(), &xoff, 1) == 1)
                        m_state.held_talvek = true;
                }
            }
        }
        auto now = Clock::now();
        if (m_state.sent == m_stream.size() || m_state.held) {
            // Idle or held: the next burst is begun when it may go.
            next_burst = std::max(next_burst, now);
        } else if (now >= next_burst) {
            size_t count = std::min(m_settings.burst, m_stream.size() - m_state.sent);
            ssize_t written = ::write(m_pty.master(), m_stream.data() + m_state.sent, count);
            if (written > 0) {
                m_state.sent += size_t(written);
                next_burst += burst_time * written / ssize_t(m_settings.burst);
            }
        }
        m_changed.notify_all();
    }
}

// ---- through a tty's IXON ----

IxonFarEnd::IxonFarEnd(std::string stream)
    : m_stream(std::move(stream))
{
    m_writer_fd = ::open(m_writer_side.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_writer_fd < 0)
        throw std::runtime_error(m_writer_side.path() + ": " + std::strerror(errno));
    termios settings {};
    ::tcgetattr(m_writer_fd, &settings);
    ::cfmakeraw(&settings);
    settings.c_iflag |= IXON; // an XOFF on its input stops its output
    ::tcsetattr(m_writer_fd, TCSANOW, &settings);
    m_relay = std::thread([this] { relay(); });
}

void IxonFarEnd::start()
{
    // All of it at once: the kernel takes what it can, and while the tty
    // is stopped by an XOFF it takes nothing.
    m_writer = std::thread([this] {
        size_t done = 0;
        while (done < m_stream.size()) {
            {
                std::lock_guard lock(m_mutex);
                if (m_quit)
                    return;
            }
            ssize_t written = ::write(m_writer_fd, m_stream.data() + done, m_stream.size() - done);
            if (written > 0) {
                done += size_t(written);
                continue;
            }
            pollfd watch { m_writer_fd, POLLOUT, 0 };
            ::poll(&watch, 1, 10);
        }
    });
}

IxonFarEnd::~IxonFarEnd()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_relay.join();
    if (m_writer.joinable())
        m_writer.join();
    ::close(m_writer_fd);
}

std::string IxonFarEnd::flow() const
{
    std::lock_guard lock(m_mutex);
    return m_flow;
}

// Both ways as fast as the kernels take them; only what talvek's tty would
// not take yet waits here.
void IxonFarEnd::relay()
{
    std::string toward_talvek;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_quit)
                return;
        }
        pollfd fds[2] = {
            { m_writer_side.master(), short(toward_talvek.empty() ? POLLIN : 0), 0 },
            { m_talvek_side.master(), short(POLLIN | (toward_talvek.empty() ? 0 : POLLOUT)), 0 },
        };
        ::poll(fds, 2, 10);
        char buffer[4096];
        if (toward_talvek.empty()) {
            ssize_t got = ::read(m_writer_side.master(), buffer, sizeof buffer);
            if (got > 0)
                toward_talvek.assign(buffer, size_t(got));
        }
        if (!toward_talvek.empty()) {
            ssize_t written = ::write(m_talvek_side.master(), toward_talvek.data(), toward_talvek.size());
            if (written > 0)
                toward_talvek.erase(0, size_t(written));
        }
        ssize_t got = ::read(m_talvek_side.master(), buffer, sizeof buffer);
        if (got > 0) {
            std::lock_guard lock(m_mutex);
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == 0x11 || buffer[i] == 0x13)
                    m_flow += buffer[i];
            }
            [[maybe_unused]] ssize_t passed = ::write(m_writer_side.master(), buffer, size_t(got));
        }
    }
}

}
