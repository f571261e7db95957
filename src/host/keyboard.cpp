#include "host/keyboard.h"

#include "machine/pc98.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

KeyboardMode::KeyboardMode(int fd)
    : m_fd(fd)
{
    apply();
}

KeyboardMode::~KeyboardMode() { restore(); }

void KeyboardMode::apply()
{
    // A job in the background leaves the terminal to the foreground; it
    // takes the terminal's settings when it comes to the foreground.
    if (!::isatty(m_fd) || ::tcgetpgrp(m_fd) != ::getpgrp())
        return;
    if (!m_saved && ::tcgetattr(m_fd, &m_original) != 0)
        return;
    m_saved = true;
    termios keys = m_original;
    keys.c_lflag &= tcflag_t(~(ICANON | ECHO | ECHONL | IEXTEN));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    m_restore.set(m_fd, m_original);
    m_applied = ::tcsetattr(m_fd, TCSANOW, &keys) == 0;
}

void KeyboardMode::restore()
{
    if (!m_applied)
        return;
    ::tcsetattr(m_fd, TCSANOW, &m_original);
    m_restore.clear();
    m_applied = false;
}

Keyboard::Keyboard(int fd, Pc98& machine)
    : m_fd(fd)
    , m_terminal(::isatty(fd) == 1)
    , m_machine(machine)
{
    // The terminal opened anew is a description of its own: it is made
    // non-blocking without touching the shell's.
    if (m_terminal) {
        if (const char* name = ::ttyname(fd)) {
            int own = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (own >= 0) {
                m_fd = own;
                m_own_fd = true;
            }
        }
    }
}

Keyboard::~Keyboard()
{
    if (m_own_fd)
        ::close(m_fd);
}

// A terminal that is no controlling terminal has no foreground to wait for.
bool Keyboard::in_background() const
{
    if (!m_terminal)
        return false;
    pid_t foreground = ::tcgetpgrp(m_fd);
    return foreground >= 0 && foreground != ::getpgrp();
}

HostSource::Watch Keyboard::watch(Time now)
{
    Watch watch;
    if (!m_machine.waiting_for_key())
        return watch;
    if (m_ended)
        watch.deadline = now;
    else if (!in_background() && !m_waited_in_background)
        watch = { m_fd, POLLIN, -1 };
    else
        watch.deadline = std::max(now, m_next_look);
    return watch;
}

void Keyboard::service(short revents, Time now)
{
    if (!m_machine.waiting_for_key())
        return;
    if (m_ended) {
        m_machine.type_key(end_of_input_key);
        return;
    }
    if (in_background()) {
        m_waited_in_background = true;
        m_next_look = now + background_look_interval;
        return;
    }
    if (m_waited_in_background) {
        m_waited_in_background = false;
        if (foreground_again)
            foreground_again();
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    unsigned char key = 0;
    ssize_t got = ::read(m_fd, &key, 1);
    if (got == 1) {
        take(key);
        return;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // EIO: moved to the background between the look and the read.
    if (got < 0 && errno == EIO && in_background())
        return;
    m_ended = true;
    m_machine.type_key(end_of_input_key);
}

void Keyboard::take(uint8_t key)
{
    m_machine.type_key(key);
    if (m_terminal)
        return;
    bool answers = key == 'y' || key == 'Y' || key == 'n' || key == 'N' || key == 0x03;
    m_non_answers = answers ? 0 : m_non_answers + 1;
    if (m_non_answers >= non_answers_limit)
        m_ended = true;
}
