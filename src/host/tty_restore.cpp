#include "host/tty_restore.h"

#include <sys/ioctl.h>

namespace {

// Constant-initialised: a handler may walk it before any entry exists.
constinit SignalSafeList<TtyRestore> armed_entries;

SignalSafeList<TtyRestore>& entries() { return armed_entries; }

}

TtyRestore::TtyRestore() { entries().add(*this); }

TtyRestore::~TtyRestore()
{
    m_fd = -1;
    entries().remove(*this);
}

void TtyRestore::set(int fd, const termios& settings)
{
    m_fd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_settings = settings;
    arm(fd, m_has_settings);
}

void TtyRestore::set_exclusive(int fd)
{
    m_fd = -1;
    arm(fd, m_exclusive);
}

void TtyRestore::set_output_stopped(int fd, bool stopped)
{
    if (!stopped) {
        m_output_stopped = 0;
        return;
    }
    m_fd = -1;
    arm(fd, m_output_stopped);
}

void TtyRestore::arm(int fd, volatile sig_atomic_t& what)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    what = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_fd = fd;
}

void restore_ttys_now()
{
    entries().for_each([](TtyRestore& entry) {
        int fd = entry.m_fd;
        if (fd < 0)
            return;
        if (entry.m_has_settings)
            ::tcsetattr(fd, TCSANOW, &entry.m_settings);
        if (entry.m_output_stopped)
            ::tcflow(fd, TCOON);
        if (entry.m_exclusive)
            ::ioctl(fd, TIOCNXCL);
    });
}
