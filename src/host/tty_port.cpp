#include "host/tty_port.h"

#include "host/tty_format.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

// The parts of the settings that raw use depends on.
constexpr tcflag_t input_off = IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t input_on = PARMRK | INPCK;
constexpr tcflag_t local_off = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
#ifdef CRTSCTS
constexpr tcflag_t control_off = CRTSCTS;
#else
constexpr tcflag_t control_off = 0;
#endif
constexpr tcflag_t control_on = CREAD | CLOCAL;

bool is_raw(const termios& settings)
{
    return !(settings.c_iflag & input_off) && (settings.c_iflag & input_on) == input_on
        && !(settings.c_oflag & OPOST) && !(settings.c_lflag & local_off) && !(settings.c_cflag & control_off)
        && (settings.c_cflag & control_on) == control_on;
}

bool same_line(const termios& a, const termios& b)
{
    return cfgetospeed(&a) == cfgetospeed(&b) && (a.c_cflag & character_flags) == (b.c_cflag & character_flags);
}

int set_lines(int fd, int lines, int wanted)
{
    int on = lines & wanted;
    int off = lines & ~wanted;
    if ((on && ::ioctl(fd, TIOCMBIS, &on) != 0) || (off && ::ioctl(fd, TIOCMBIC, &off) != 0))
        return errno;
    return 0;
}

}

// ---- opening and closing ----

std::unique_ptr<TtyPort> TtyPort::open_exclusive(const std::string& path, const std::string& lock_directory,
    PortOpenFailure& failure)
{
    failure = {};
    std::unique_ptr<UucpLock> lock;
    std::string lock_note;
    // A path that is not there gets the open's own error.
    if (::access(path.c_str(), F_OK) == 0) {
        UucpLock::Outcome taken = UucpLock::take(path, lock_directory);
        if (taken.error) {
            failure.error = taken.error;
            if (taken.error == EBUSY) {
                failure.lock_holder = taken.holder;
                failure.lock_path = taken.path;
            }
            return nullptr;
        }
        lock = std::move(taken.lock);
        lock_note = std::move(taken.not_taken);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure.error = errno;
        // A tty refuses the open of any user but root with EBUSY while it
        // is held exclusive.
        failure.exclusive = errno == EBUSY;
        return nullptr;
    }
    // From here the port closes the fd and gives the lock back on failure.
    std::unique_ptr<TtyPort> port(new TtyPort(fd, std::move(lock)));
    port->m_lock_note = std::move(lock_note);
    auto fail = [&](int reason) {
        failure.error = reason;
        return nullptr;
    };
    if (!::isatty(fd))
        return fail(ENOTTY);
#ifdef TIOCGEXCL
    // Root opens a tty that another program holds with TIOCEXCL; it is
    // that program's all the same.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        failure.exclusive = true;
        return fail(EBUSY);
    }
#endif
    // Another program that uses the device, as this one does, holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::tcgetattr(fd, &port->m_original) != 0)
        return fail(errno);
    port->m_settings = port->m_original;
    // Programs that open the device after this one get EBUSY.
    port->m_exclusive = ::ioctl(fd, TIOCEXCL) == 0;
    if (port->m_exclusive)
        port->m_restore.set_exclusive(fd);
    int modem = 0;
    if (::ioctl(fd, TIOCMGET, &modem) == 0) {
        port->m_has_modem_lines = true;
        port->m_original_modem = modem;
    }
    return port;
}

std::unique_ptr<TtyPort> TtyPort::adopt(int fd)
{
    std::unique_ptr<TtyPort> port(new TtyPort(fd, nullptr));
    if (::tcgetattr(fd, &port->m_original) == 0)
        port->m_settings = port->m_original;
    return port;
}

TtyPort::TtyPort(int fd, std::unique_ptr<UucpLock> lock)
    : m_fd(fd)
    , m_lock(std::move(lock))
{
}

TtyPort::~TtyPort() { close(); }

void TtyPort::close()
{
    if (m_fd < 0)
        return;
    if (m_break_on)
        ::ioctl(m_fd, TIOCCBRK);
    if (m_output_stopped)
        ::tcflow(m_fd, TCOON);
    if (m_outputs_changed)
        set_lines(m_fd, TIOCM_DTR | TIOCM_RTS, m_original_modem);
    if (m_put_back_settings)
        ::tcsetattr(m_fd, TCSANOW, &m_original);
    if (m_exclusive)
        ::ioctl(m_fd, TIOCNXCL);
    m_restore.clear();
    ::close(m_fd);
    m_fd = -1;
    m_lock.reset();
}

// ---- settings ----

HostStatus TtyPort::apply(const termios& wanted)
{
    // Before the change: a crash meanwhile puts back what was found.
    if (!m_put_back_settings) {
        m_restore.set(m_fd, m_original);
        m_put_back_settings = true;
    }
    if (::tcsetattr(m_fd, TCSANOW, &wanted) != 0)
        return HostStatus::failed("tcsetattr");
    termios applied {};
    if (::tcgetattr(m_fd, &applied) != 0)
        return HostStatus::failed("tcgetattr");
    m_settings = applied;
    return {};
}

HostStatus TtyPort::make_raw(const CharacterFormat& format, std::optional<speed_t> speed)
{
    termios raw = m_original;
    raw.c_iflag = (raw.c_iflag & ~input_off) | input_on;
    raw.c_oflag &= tcflag_t(~OPOST);
    raw.c_lflag &= tcflag_t(~local_off);
    raw.c_cflag = (raw.c_cflag & ~control_off) | control_on;
    set_character_format(raw, format);
    if (speed) {
        cfsetispeed(&raw, *speed);
        cfsetospeed(&raw, *speed);
    }
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (HostStatus status = apply(raw); !status)
        return status;
    if (!is_raw(m_settings) || !same_line(m_settings, raw))
        return HostStatus::failed(not_taken, EINVAL);
    return {};
}

HostStatus TtyPort::set_line(speed_t speed, const CharacterFormat& format)
{
    termios wanted = m_settings;
    cfsetispeed(&wanted, speed);
    cfsetospeed(&wanted, speed);
    set_character_format(wanted, format);
    return apply(wanted);
}

void TtyPort::discard(int queues) { ::tcflush(m_fd, queues); }

// ---- modem lines and break ----

HostStatus TtyPort::modem_lines(int& lines) const
{
    if (::ioctl(m_fd, TIOCMGET, &lines) != 0)
        return HostStatus::failed("TIOCMGET");
    return {};
}

HostStatus TtyPort::set_outputs(bool dtr, bool rts)
{
    m_outputs_changed = m_outputs_changed || m_has_modem_lines;
    if (int error = set_lines(m_fd, TIOCM_DTR | TIOCM_RTS, (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0)))
        return HostStatus::failed("TIOCMBIS", error);
    return {};
}

HostStatus TtyPort::set_break(bool on)
{
    m_break_on = on;
    if (::ioctl(m_fd, on ? TIOCSBRK : TIOCCBRK) != 0)
        return HostStatus::failed(on ? "TIOCSBRK" : "TIOCCBRK");
    return {};
}

// ---- the queues ----

int TtyPort::output_queued() const
{
    int queued = 0;
    return ::ioctl(m_fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

HostStatus TtyPort::stop_output(bool stop)
{
    if (stop == m_output_stopped)
        return {};
    // Armed before the stop: a crash meanwhile starts it again.
    if (stop)
        m_restore.set_output_stopped(m_fd, true);
    if (::tcflow(m_fd, stop ? TCOOFF : TCOON) != 0) {
        int error = errno;
        m_restore.set_output_stopped(m_fd, m_output_stopped);
        return HostStatus::failed("tcflow", error);
    }
    m_output_stopped = stop;
    if (!stop)
        m_restore.set_output_stopped(m_fd, false);
    return {};
}

std::optional<uint64_t> TtyPort::input_losses() const
{
#ifdef TIOCGICOUNT
    serial_icounter_struct counts {};
    if (::ioctl(m_fd, TIOCGICOUNT, &counts) == 0)
        return uint64_t(counts.overrun) + uint64_t(counts.buf_overrun);
#endif
    return std::nullopt;
}

bool TtyPort::wait_writable(Deadline deadline) const
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watch { m_fd, POLLOUT, 0 };
        int ready = ::poll(&watch, 1, int(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool TtyPort::wait_until_sent(std::chrono::nanoseconds on_the_wire, Deadline deadline) const
{
    std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + on_the_wire));
    // The kernel tells no moment the queue empties (tcdrain would wait for
    // a line held by hardware for ever): it is looked at each millisecond.
    while (output_queued() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
