// UUCP lock files, as the serial programs of a Unix host take them: a file
// LCK..<name> in the host's lock folder (/run/lock, else /var/lock) holds
// the pid of the program that has the device, in ASCII, ten characters
// right-aligned and a line feed. A program that finds such a file of a
// live process leaves the device alone; one whose process is gone is
// stale and is removed. The lock is removed again on every way out: by
// the destructor, and from a signal handler by uucp_locks_remove_now.
#pragma once

#include "host/signal_safe_list.h"

#include <csignal>
#include <memory>
#include <string>
#include <sys/types.h>

class UucpLock {
public:
    // The lock folder of this host: the first of /run/lock and /var/lock
    // that is a folder; empty when there is none.
    static std::string host_directory();
    // The lock's file name for a device: LCK.. and the device's path
    // under /dev (symlinks resolved, "/" as "_"), so /dev/ttyUSB0 and a
    // /dev/serial/by-id name of it give LCK..ttyUSB0.
    static std::string name_for(const std::string& device);

    struct Outcome {
        std::unique_ptr<UucpLock> lock; // null: not taken
        // 0 when taken, or when the folder takes no locks (none, not
        // writable, failing): flock and TIOCEXCL still keep others off.
        // EBUSY when another process holds the lock.
        int error = 0;
        pid_t holder = 0;  // with EBUSY: the pid in the lock, 0 if unreadable
        std::string path;  // the lock file
        // Without a lock in a folder that is there: why ("<file>: <system's
        // text>"), for a person to be told; empty otherwise.
        std::string not_taken;
    };
    // Takes the lock of `device` in `directory` for this process.
    static Outcome take(const std::string& device, const std::string& directory);

    // The pid that a lock file's text names, 0 when it names none.
    static pid_t parse_pid(const std::string& text);

    // Removes the lock if it is still this process's.
    ~UucpLock();
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    const std::string& path() const { return m_path; }

    SignalSafeList<UucpLock>::Link link;

private:
    friend void uucp_locks_remove_now();
    explicit UucpLock(std::string path);
    const std::string m_path;
    volatile sig_atomic_t m_held = 1; // not yet removed by a handler
};

// Removes every lock this process holds; async-signal-safe, for a signal
// handler that ends the program.
void uucp_locks_remove_now();
