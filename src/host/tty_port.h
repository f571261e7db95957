// A tty that this process has for itself: the one owner of a serial
// device (or of a pty's side it made), through which its settings, its
// modem lines and its break are changed, and which puts all of them back
// as it found them when it closes, on every ordinary way out (a crash or
// a signal that ends the process at once gets the settings back through
// tty_restore.h, the lock through uucp_lock.h).
//
// A serial device is opened as the serial programs of a Unix host keep out
// of each other's way: the UUCP lock file first (opening a serial port
// raises DTR under the program that has it), then flock, and TIOCEXCL,
// which keeps later opens out even for root. A device that another program
// holds by any of the three is busy.
//
// Raw use: no echo, no line editing, no signals from characters, no output
// processing, no flow control of the kernel's (the program does XON/XOFF
// itself), the modem lines ignored (CLOCAL), and breaks and bad characters
// marked in the input (PARMRK, read with tty_marks.h).
//
// Errors follow host_error.h: a step that can fail returns a HostStatus.
#pragma once

#include "host/host_error.h"
#include "host/tty_restore.h"
#include "host/uucp_lock.h"
#include "machine/serial_line.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>

// Why a serial device could not be had.
struct PortOpenFailure {
    int error = 0;          // a value of errno; EBUSY when another program has the device
    pid_t lock_holder = 0;  // with a lock file that holds the device: its pid (0 unreadable)
    std::string lock_path;  // that lock file; empty when none holds it
    bool exclusive = false; // with EBUSY: the tty was found exclusive (TIOCGEXCL)
};

class TtyPort {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Opens `path`, a tty, read-write, nonblocking, close-on-exec and not
    // as the controlling terminal, for this process alone, with its lock in
    // `lock_directory` (none: empty). On failure the result is null,
    // nothing is left open or locked, and `failure` tells why.
    static std::unique_ptr<TtyPort> open_exclusive(const std::string& path, const std::string& lock_directory,
        PortOpenFailure& failure);
    // Takes over a tty this process made itself (a pty's master): it is
    // closed at the end; what is changed through the port is put back.
    static std::unique_ptr<TtyPort> adopt(int fd);

    // close().
    ~TtyPort();
    TtyPort(const TtyPort&) = delete;
    TtyPort& operator=(const TtyPort&) = delete;

    // Ends a break, starts a stopped output, puts the RTS and DTR and the
    // settings back as they were found, undoes TIOCEXCL, closes the fd and
    // then gives the lock back. Once closed, fd() is -1; a second call
    // does nothing.
    void close();
    int fd() const { return m_fd; }
    // Why a serial device was opened without its lock in a lock folder
    // that is there ("<file>: <system's text>"); empty when it has it.
    const std::string& lock_note() const { return m_lock_note; }
    bool is_open() const { return m_fd >= 0; }

    // The settings as they were found, and as the tty took them last.
    const termios& original() const { return m_original; }
    const termios& settings() const { return m_settings; }

    // Makes the tty raw (above) with `format`'s size, parity and stop bits,
    // at `speed` (none: the speed it has). The settings are read back,
    // since tcsetattr succeeds when any one change was made: what the tty
    // did not take is a failure with `not_taken` as its what and EINVAL.
    HostStatus make_raw(const CharacterFormat& format, std::optional<speed_t> speed = std::nullopt);
    // Another speed and character format for the raw line; the tty's
    // nearest is taken and settings() tells which.
    HostStatus set_line(speed_t speed, const CharacterFormat& format);
    static constexpr const char* not_taken = "the tty's settings";

    // Throws away what the tty holds: TCIFLUSH, TCOFLUSH or TCIOFLUSH.
    void discard(int queues);

    // The modem lines (TIOCM_* bits). A tty without them (a pty) fails
    // with ENOTTY or EINVAL.
    HostStatus modem_lines(int& lines) const;
    // Whether the tty had modem lines when it was opened.
    bool has_modem_lines() const { return m_has_modem_lines; }
    // Sets the outputs DTR and RTS; those found are put back at close.
    HostStatus set_outputs(bool dtr, bool rts);
    // Holds TxD at space (a break) or lets it go.
    HostStatus set_break(bool on);
    bool break_on() const { return m_break_on; }

    // Characters the tty holds to send (0 where it cannot tell).
    int output_queued() const;
    // Stops the tty's output where it stands (TCOOFF), as the kernel's own
    // flow control would at an XOFF: what it holds waits, and only what a
    // UART's FIFO or a USB adapter has already taken still goes out. Or
    // lets it go on (TCOON). An output left stopped is started again at
    // close, and from a crash's handler (tty_restore.h).
    HostStatus stop_output(bool stop);
    bool output_stopped() const { return m_output_stopped; }
    // Characters the kernel dropped on input since the tty was made (its
    // overrun counters); none where it has no such counters.
    std::optional<uint64_t> input_losses() const;

    // Waits until the tty may take more output, or `deadline`; false at
    // the deadline.
    bool wait_writable(Deadline deadline) const;
    // Waits `on_the_wire` (what was written last needs that long on the
    // line) and then until the tty's own queue is empty, or `deadline`;
    // false at the deadline.
    bool wait_until_sent(std::chrono::nanoseconds on_the_wire, Deadline deadline) const;

private:
    TtyPort(int fd, std::unique_ptr<UucpLock> lock);
    HostStatus apply(const termios& wanted);

    int m_fd;
    std::unique_ptr<UucpLock> m_lock; // given back after the fd is closed
    std::string m_lock_note;
    bool m_exclusive = false;         // TIOCEXCL set
    bool m_put_back_settings = false; // changed through the port
    termios m_original {};
    termios m_settings {};
    TtyRestore m_restore;             // for a crash meanwhile
    bool m_has_modem_lines = false;
    int m_original_modem = 0;
    bool m_outputs_changed = false;
    bool m_break_on = false;
    bool m_output_stopped = false;
};
