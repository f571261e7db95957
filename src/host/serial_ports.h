// The serial ports of this host, as a person choosing one needs to see
// them: found without opening any (opening a tty raises its DTR, and the
// console's settings are not ours to touch), from sysfs (Linux) and the
// stable names under /dev/serial/by-id/. Nothing here fails: what the
// host does not tell is left out.
#pragma once

#include <string>
#include <vector>

struct SerialPort {
    std::string device;  // /dev/ttyUSB0
    std::string by_id;   // its /dev/serial/by-id/ name; empty when it has none
    std::string driver;  // the kernel driver behind it (ftdi_sio, cdc_acm, serial); empty: not known
    bool console = false; // the system console is on it
};

// The ports found: those with by-id names first, in the order of those
// names, then the others in the order of their device names. Built-in UARTs that the kernel found no chip for are left out.
std::vector<SerialPort> find_serial_ports();

// Whether the character device at `path` (symlinks followed) is one the
// system console is on (/sys/class/tty/console/active, /proc/consoles).
// False when it is no character device or nothing says so.
bool is_system_console(const std::string& path);

// Who has the port now, for a person: "free", "locked by <name> (pid N)"
// from its UUCP lock in `lock_directory`, or "open in <name> (pid N)".
std::string port_holder(const std::string& device, const std::string& lock_directory);

// One line per port: its by-id name (or "-"), the device, the driver (or
// "-"), and who has it (port_holder), with "console" where it is one.
std::string port_list_text(const std::vector<SerialPort>& ports, const std::string& lock_directory);

// The hint after a port that cannot be opened or is no serial port: that
// `default_device` is only the default (when the port was not chosen),
// that /P chooses the port, and the ports found, or what to check when
// none is. One line, without "talvek: " or a line end.
std::string port_choice_hint(bool chosen, const std::string& default_device, const std::vector<SerialPort>& ports);
