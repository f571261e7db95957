// What a person is told beside the system's text when a serial device
// cannot be had: who may use it, or who has it now, where the host can
// tell. Each hint is one line without "talvek: " or a line end; empty when
// there is nothing to add.
#pragma once

#include "host/tty_port.h"

#include <string>
#include <sys/types.h>

// The hint for a device that open_exclusive could not have: a permission
// or a busy hint as below, or none.
std::string open_failure_hint(const std::string& device, const PortOpenFailure& failure);

// For a device that this user may not open: the group that may, and how
// to join it.
std::string permission_hint(const std::string& device);

// For a device that is in use: the program that holds it (its pid and
// name), from the lock file that names it or from the processes that have
// the device open. The name and the lock's path are shown with their
// control characters escaped (shown_text.h).
// `exclusive`: the device was found exclusive (TIOCGEXCL); with no lock
// that names a holder, the hint says that it was left so.
std::string busy_hint(const std::string& device, pid_t lock_holder, const std::string& lock_path, bool exclusive = false);

// Another process that has `device` open, 0 when none can be seen (Linux
// /proc; only this user's processes unless root).
pid_t process_with_device_open(const std::string& device);
// The process's program name as it stands (its owner chose it), empty
// when the host does not tell.
std::string process_name(pid_t pid);
