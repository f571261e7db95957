#include "host/job_control.h"

#include "host/wake_pipe.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace {

int continued_pipe[2] = { -1, -1 };

extern "C" void on_continued(int)
{
    int saved = errno;
    char byte = 0;
    [[maybe_unused]] ssize_t written = ::write(continued_pipe[1], &byte, 1);
    errno = saved;
}

}

JobControl::JobControl(int terminal_fd)
    : m_terminal_fd(terminal_fd)
{
    if (continued_pipe[0] >= 0)
        throw std::logic_error("one job control at a time");
    open_wake_pipe(continued_pipe, "no pipe for job control");
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &action, &m_old_ttou);
    action.sa_handler = on_continued;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &action, &m_old_cont);
}

JobControl::~JobControl()
{
    ::sigaction(SIGCONT, &m_old_cont, nullptr);
    ::sigaction(SIGTTOU, &m_old_ttou, nullptr);
    ::close(continued_pipe[0]);
    ::close(continued_pipe[1]);
    continued_pipe[0] = continued_pipe[1] = -1;
}

bool JobControl::in_foreground() const
{
    if (m_terminal_fd < 0)
        return true;
    pid_t group = ::tcgetpgrp(m_terminal_fd);
    return group < 0 || group == ::getpgrp();
}

void JobControl::look()
{
    int now = in_foreground() ? 1 : 0;
    if (now == m_foreground)
        return;
    m_foreground = now;
    auto& tell = now ? on_foreground : on_background;
    if (tell)
        tell();
}

HostSource::Watch JobControl::watch(Time) { return { continued_pipe[0], POLLIN, -1 }; }

void JobControl::service(short revents, Time)
{
    if (!(revents & POLLIN))
        return;
    char drain[16];
    while (::read(continued_pipe[0], drain, sizeof drain) > 0) {
    }
    // A continued job may have been moved either way (fg, bg): whatever
    // it was told before, the screen is to be drawn again.
    m_foreground = -1;
    look();
}
