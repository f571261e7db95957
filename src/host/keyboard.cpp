#include "host/keyboard.h"

#include "machine/pc98.h"

#include <cerrno>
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
    if (m_applied || !::isatty(m_fd) || ::tcgetpgrp(m_fd) != ::getpgrp())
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
    , m_machine(machine)
{
}

HostSource::Watch Keyboard::watch(Time now)
{
    Watch watch;
    if (!m_machine.waiting_for_key())
        return watch;
    if (m_ended)
        watch.deadline = now;
    else
        watch = { m_fd, POLLIN, -1 };
    return watch;
}

void Keyboard::service(short revents, Time)
{
    if (!m_machine.waiting_for_key())
        return;
    if (m_ended) {
        m_machine.type_key(end_of_input_key);
        return;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    unsigned char key = 0;
    ssize_t got = ::read(m_fd, &key, 1);
    if (got == 1) {
        m_machine.type_key(key);
        return;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    m_ended = true;
    m_machine.type_key(end_of_input_key);
}
