#include "host/wake_pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

void open_wake_pipe(int fds[2], const char* what)
{
    if (::pipe(fds) != 0)
        throw std::system_error(errno, std::generic_category(), what);
    for (int i = 0; i < 2; ++i) {
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
}
