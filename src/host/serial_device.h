// A serial device of the host (a USB adapter, a built-in port) as the far
// end of the virtual PC-9801's 8251A. The tty is raw: the kernel's own
// flow control is off, since the program's driver does XON/XOFF itself.
// Its speed and character format follow the 8251A's mode byte and the
// 8253's divisor; DTR, RTS and break follow the command byte; the device's
// CTS, DSR, CD and RI reach port B and the status. Characters to the
// device leave when the 8251A has sent them, and the 8251A sees CTS
// inactive while the tty holds more than a few characters not yet on the
// wire, so that an XOFF from the device stops the flow within a few
// characters. A device that hangs up leaves the line dead: no signals, a
// break, then nothing more.
//
// Characters from the device: what the tty has handed over and the 8251A
// has not yet taken is the device's backlog, not yet on the virtual wire.
// It goes on the wire one character after the other, each begun no sooner
// than the last is done and than the machine can take it, so a burst of
// the tty or a stall of the host arrives at the line's pace. While the
// PC's XOFF stands (or its RTS is inactive) the device begins at most
// characters_after_hold more, as a PDA on a real cable does, and the rest
// waits until the XON. What the tty holds is read into the backlog at
// once, for the kernel throws away what a tty holds when its far end hangs
// up (a pty's other side that closes, an adapter pulled): only past
// backlog_cap is the tty left alone, and a far end that keeps writing
// meets the kernel's back-pressure. Nothing is dropped here; characters
// the kernel dropped (its overrun counters) reach the 8251A as an overrun.
#pragma once

#include "host/host_clock.h"
#include "host/tty_marks.h"
#include "host/tty_port.h"
#include "machine/line_backlog.h"
#include "machine/serial_line.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class SerialDevice final : public SerialPeer, public HostSource {
public:
    // While the PC sends data (a restore), the clock rests between
    // wake-ups: the machine then catches up and what its 8251A sent in
    // that time reaches the tty in one write, before the clock sleeps
    // again. The rest ends while the tty still has send_lead characters to
    // put on the wire, so a wake-up that comes up to that late costs the
    // line nothing; the 8251A sends no faster than the line, so a queue
    // that has run dry is primed again by resting a whole batch first, and
    // an idle line's first character waits for the end of that rest.
    static constexpr int send_batch = 5;
    static constexpr int send_lead = 2;
    // Characters beyond a batch that may wait for the wire before CTS
    // goes inactive; it is active again once one fewer waits. Once the
    // device's XOFF is read from the tty, the tty's output is stopped
    // (TCOOFF) and what the 8251A sends waits in the host for the device's
    // XON (m_output_stopped), so after that XOFF the device gets at most
    // what the tty may hold: a batch, these, and the 8251A's two that an
    // inactive CTS does not stop: 8 (of which a stopped tty still holds
    // what its UART or adapter has not taken).
    static constexpr int queue_limit = 1;
    // Characters the device still begins after the PC's XOFF has reached
    // it, or its RTS has gone inactive.
    static constexpr unsigned characters_after_hold = 1;
    // The tty is read while fewer characters than this wait for the wire
    // (a few bytes each: memory, not time, is the bound), read_size bytes
    // at a time until it has given what it holds.
    static constexpr size_t backlog_cap = size_t(1) << 20;
    static constexpr size_t read_size = 4096;
    // After a read that brought characters, while the PC sends nothing but
    // XON and XOFF, the tty is left alone at least this long, and while
    // the backlog is going on the wire at most longest_read_window, and
    // then read as a block: a few wake-ups for many characters, which the
    // backlog paces.
    static constexpr Time read_window = milliseconds(20);
    static constexpr Time longest_read_window = milliseconds(40);
    // Modem lines are looked at this often (only where the device has them).
    static constexpr Time signal_poll_interval = milliseconds(500);
    static constexpr uint8_t xon = 0x11;
    static constexpr uint8_t xoff = 0x13;

    using OpenFailure = PortOpenFailure;
    // Opens `path` for exclusive use (tty_port.h, with the lock in
    // `lock_directory`) and makes it raw. On failure the result is null
    // and `failure` tells why: EBUSY when another program has the device.
    static std::unique_ptr<SerialDevice> open(const std::string& path, HostClock& clock,
        const std::string& lock_directory, OpenFailure& failure);
    // Lets a device held by the PC's XOFF go, sends what the 8251A sent
    // (for last_output_limit at most), then the port puts the device's
    // settings and lines back as they were found and closes it.
    ~SerialDevice() override;
    static constexpr auto last_output_limit = std::chrono::milliseconds(500);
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

    // Job control. The job is about to stop: a device that sends to the
    // PC is told to hold (XOFF). It has been continued: the line is given
    // back as the PC's driver has it (XON, unless the driver holds it).
    void suspend();
    void resume();

    // Characters from the device not yet on the virtual wire.
    size_t backlog() const { return m_backlog.size(); }
    // The tty is read while the backlog is below its cap.
    bool room_for_input() const { return m_backlog.size() < backlog_cap; }
    // The PC holds the device: its XOFF stands, or its RTS is inactive.
    bool pc_holds_device() const { return m_pc_xoff || !m_pc_rts; }
    // The device holds the PC: why ("CTS inactive", "XOFF"), and since
    // when; nothing while it does not.
    struct DeviceHold {
        const char* reason;
        Time since;
    };
    std::optional<DeviceHold> device_hold() const;

    // What the device has put on the wire so far, its XON and XOFF aside:
    // for the hints at wrong turns (wrong_turns.h).
    struct Traffic {
        static constexpr size_t first_kept = 11; // a backup's header
        uint64_t characters = 0;
        std::string first;        // its first data characters, up to first_kept
        bool error_first = false; // a line error or break came among them
        uint8_t last = 0;         // the last data character, and when it came
        Time last_at = 0;
    };
    const Traffic& traffic() const { return m_traffic; }
    // The PC has sent data, not only XON and XOFF (a restore).
    bool pc_sent_data() const { return m_pc_sent_data; }

    // Where the modem lines come from: TIOCMGET, or a test's own lines.
    void modem_lines_from(std::function<bool(int& lines)> read);

    // Why the device has no lock where a lock folder is (TtyPort::lock_note).
    const std::string& lock_note() const { return m_port->lock_note(); }

    // The line as the tty reports it after the last change.
    const CharacterFormat& line_format() const { return m_line; }
    int fd() const { return m_port->fd(); }

    // The device hung up or failed, and errno where the tty gave one (0
    // for the end of its input). The line is dead for the PC once what
    // the device sent before is on the wire: from then on, and since when.
    bool hung_up() const { return m_hung_up; }
    bool line_dead() const { return m_line_dead; }
    Time hung_up_at() const { return m_hung_up_at; }
    int hang_up_error() const { return m_hang_up_error; }

private:
    using Received = TtyCharacter;
    SerialDevice(std::unique_ptr<TtyPort> port, HostClock& clock);
    void release_held_device();
    void send_last_output();
    enum class Read { some, none, ended };
    Read read_input(Time now);
    void stop_output(bool stop);
    void note_kernel_losses();
    void hang_up(int error);
    void deliver_next();
    Time backlog_on_wire_until() const;
    Time detectable_break() const;
    Time put_on_wire(const Received& received, Time done);
    void note_traffic(const Received& received);
    void write_output();
    int allowed_ahead() const;
    void send_now(uint8_t byte);
    void update_signals(Time now, bool poll_modem);
    bool backed_up(Time now);

    std::unique_ptr<TtyPort> m_port;
    HostClock& m_clock;
    SerialCable* m_cable = nullptr;
    CharacterFormat m_line;
    TtyMarkDecoder m_decoder;
    bool m_hung_up = false;
    bool m_line_dead = false;
    Time m_hung_up_at = 0;
    int m_hang_up_error = 0;

    // Toward the PC.
    LineBacklog<Received> m_backlog { characters_after_hold };
    Scheduler::EventId m_on_wire;  // the character on the wire is done then
    Time m_rest_until = 0;         // the read window
    bool m_read_after_rest = false; // the tty is read at the window's end
    bool m_pc_xoff = false;        // the PC's XOFF stands
    bool m_pc_rts = true;
    bool m_pc_sent_data = false;   // anything but XON and XOFF since the open
    uint8_t m_last_from_pc = 0;
    bool m_held_for_stop = false;  // suspend() sent an XOFF
    bool m_device_xoff = false;    // the device's last flow character was XOFF
    Time m_device_xoff_since = 0;
    Time m_cts_off_since = -1;
    bool m_counts_lost = false;    // the tty has overrun counters
    uint64_t m_lost = 0;           // what they said last
    bool m_loss_pending = false;   // the next character follows a loss
    Traffic m_traffic;

    std::function<bool(int& lines)> m_read_modem;
    bool m_has_modem_lines = false;
    PeerSignals m_modem;          // as the device drives them
    PeerSignals m_told;           // what the PC's side was last given
    bool m_told_once = false;
    Time m_next_signal_poll = 0;

    std::string m_out;            // written by the 8251A, not yet taken by the tty
    bool m_output_stopped = false; // in a restore the tty brought the device's XOFF, not yet its XON
    Time m_lead_held = 0;          // what was still to go on the wire at that XOFF
    bool m_tty_full = false;      // the last write found no room
    Time m_send_rest_until = 0;   // the clock's rest while the PC sends
    bool m_priming = false;       // the rest primes a dry queue: nothing is written before its end
    Time m_wire_free = 0;         // when what the tty took is on the wire, by the line's pace
    bool m_tty_may_hold = false;  // written since the tty's queue was last seen empty
};
