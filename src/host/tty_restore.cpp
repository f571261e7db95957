#include "host/tty_restore.h"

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
    // A handler that runs meanwhile sees no fd, or the new settings whole.
    m_fd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_settings = settings;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_fd = fd;
}

void restore_ttys_now()
{
    entries().for_each([](TtyRestore& entry) {
        int fd = entry.m_fd;
        if (fd >= 0)
            ::tcsetattr(fd, TCSANOW, &entry.m_settings);
    });
}
