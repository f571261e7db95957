#include "host/exclusive_port.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

ExclusivePort open_exclusive(const std::string& path, const std::string& lock_directory, PortOpenFailure& failure)
{
    failure = {};
    ExclusivePort port;
    // A path that is not there gets the open's own error.
    if (::access(path.c_str(), F_OK) == 0) {
        UucpLock::Outcome taken = UucpLock::take(path, lock_directory);
        if (taken.error) {
            failure.error = taken.error;
            if (taken.error == EBUSY) {
                failure.lock_holder = taken.holder;
                failure.lock_path = taken.path;
            }
            return port;
        }
        port.lock = std::move(taken.lock);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    auto fail = [&](int reason) {
        if (fd >= 0)
            ::close(fd);
        failure.error = reason;
        port.lock.reset();
        return std::move(port);
    };
    if (fd < 0)
        return fail(errno);
    if (!::isatty(fd))
        return fail(ENOTTY);
#ifdef TIOCGEXCL
    // Root opens a tty that another program holds with TIOCEXCL; it is
    // that program's all the same.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        return fail(EBUSY);
#endif
    // Another program that uses the device, as this one does, holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::tcgetattr(fd, &port.original) != 0)
        return fail(errno);
    // Programs that open the device after this one get EBUSY.
    ::ioctl(fd, TIOCEXCL);
    port.fd = fd;
    return port;
}

void close_exclusive(ExclusivePort& port)
{
    if (port.fd >= 0) {
        ::ioctl(port.fd, TIOCNXCL);
        ::close(port.fd);
        port.fd = -1;
    }
    port.lock.reset();
}
