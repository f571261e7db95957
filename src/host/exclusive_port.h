// A serial device opened for this process alone, as the serial programs
// of a Unix host keep out of each other's way: the UUCP lock file first
// (opening a serial port raises DTR under the program that has it), then
// flock, and TIOCEXCL, which keeps later opens out even for root. A device
// that another program holds by any of the three is busy.
#pragma once

#include "host/uucp_lock.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <termios.h>

struct PortOpenFailure {
    int error = 0;          // a value of errno; EBUSY when another program has the device
    pid_t lock_holder = 0;  // with a lock file that holds the device: its pid (0 unreadable)
    std::string lock_path;  // that lock file; empty when none holds it
};

struct ExclusivePort {
    // Read-write, nonblocking, close-on-exec, not the controlling
    // terminal; -1 when the device could not be had. The owner undoes
    // TIOCEXCL (ioctl TIOCNXCL) and closes it, then drops the lock.
    int fd = -1;
    termios original {};           // the settings as they were found
    std::unique_ptr<UucpLock> lock; // null where the folder takes no locks
};

// Opens `path`, a tty, with its lock in `lock_directory` (none: empty). On
// failure the fd is -1, nothing is left open or locked, and `failure`
// tells why.
ExclusivePort open_exclusive(const std::string& path, const std::string& lock_directory, PortOpenFailure& failure);

// Undoes TIOCEXCL, closes the fd and then gives the lock back.
void close_exclusive(ExclusivePort& port);
