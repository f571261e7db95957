// A serial device of the host (a USB adapter, a built-in port) as the far
// end of the virtual PC-9801's 8251A. The tty is raw: the kernel's own
// flow control is off, since the program's driver does XON/XOFF itself.
// Its speed and character format follow the 8251A's mode byte and the
// 8253's divisor; DTR, RTS and break follow the command byte; the device's
// CTS, DSR, CD and RI reach port B and the status. Characters from the
// device arrive in the 8251A at the line's pace, with their parity and
// framing errors and breaks (PARMRK). Characters to the device leave when
// the 8251A has sent them, and the 8251A sees CTS inactive while the tty
// holds more than a few characters not yet on the wire, so that an XOFF
// from the device stops the flow within a few characters. A device that
// hangs up leaves the line dead: no signals, RxD at space (a break).
#pragma once

#include "machine/host/host_clock.h"
#include "machine/host/uucp_lock.h"
#include "machine/serial_line.h"

#include <memory>
#include <string>
#include <string_view>
#include <termios.h>

class SerialDevice final : public SerialPeer, public HostSource {
public:
    // Characters that may wait for the wire before CTS goes inactive.
    static constexpr int queue_limit = 2;
    static constexpr Time signal_poll_interval = milliseconds(100);

    struct OpenFailure {
        int error = 0;          // a value of errno
        pid_t lock_holder = 0;  // with a lock file that holds the device: its pid (0 unreadable)
        std::string lock_path;  // that lock file; empty when none holds it
    };
    // Opens `path` for exclusive use and makes it raw. The device is left
    // alone while another program holds it by a UUCP lock file in
    // `lock_directory` (none: empty), flock or TIOCEXCL, even for root;
    // then this program takes all three. On failure the result is null
    // and `failure` tells why: EBUSY when another program has the device.
    static std::unique_ptr<SerialDevice> open(const std::string& path, const HostClock& clock,
        const std::string& lock_directory, OpenFailure& failure);
    // Puts the device's settings back as they were found and closes it.
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // SerialPeer
    void connected(SerialCable& cable) override;
    void frame_from_pc(const Frame& frame) override;
    void pc_break(bool on) override;
    void pc_lines(bool dtr, bool rts) override;
    void pc_format(const CharacterFormat& format) override;

    // HostSource
    Watch watch(Time now) override;
    void service(short revents, Time now) override;

    // Takes what a read of the tty gave: characters, with PARMRK's marks.
    void receive_bytes(std::string_view bytes);

    // The line as the tty reports it after the last change.
    const CharacterFormat& line_format() const { return m_line; }
    int fd() const { return m_fd; }

    // The device hung up or failed: when, and errno where the tty gave one
    // (0 for the end of its input).
    bool hung_up() const { return m_hung_up; }
    Time hung_up_at() const { return m_hung_up_at; }
    int hang_up_error() const { return m_hang_up_error; }

    // What the tty's input with PARMRK holds, one character at a time.
    struct Received {
        enum class Kind { data, error, line_break } kind;
        uint8_t data;
    };
    class MarkDecoder {
    public:
        // Returns true with `received` filled when a character is complete.
        bool take(uint8_t byte, Received& received);

    private:
        int m_state = 0; // 0 plain, 1 after 0xFF, 2 after 0xFF 0x00
    };

private:
    SerialDevice(int fd, const termios& original, const HostClock& clock, std::unique_ptr<UucpLock> lock);
    void read_input();
    void hang_up(int error);
    void deliver(const Received& received);
    void write_output();
    void update_signals(Time now, bool poll_modem);
    bool backed_up(Time now) const;

    std::unique_ptr<UucpLock> m_lock; // given back after the device is closed
    int m_fd;
    termios m_original;
    termios m_raw {};
    const HostClock& m_clock;
    SerialCable* m_cable = nullptr;
    CharacterFormat m_line;
    MarkDecoder m_decoder;
    bool m_hung_up = false;
    Time m_hung_up_at = 0;
    int m_hang_up_error = 0;

    bool m_has_modem_lines = false;
    int m_original_modem = 0;
    bool m_break_on = false;
    PeerSignals m_modem;          // as the device drives them
    PeerSignals m_told;           // what the PC's side was last given
    bool m_told_once = false;
    Time m_next_signal_poll = 0;

    std::string m_out;            // written by the 8251A, not yet taken by the tty
    Time m_wire_free = 0;         // when what the tty took is on the wire, by the line's pace
};
