// A cable in real time between a SerialPeer (the simulated device) and a
// host tty: a new pty, whose other side the PC's program opens, or a given
// serial device. Time is the host's steady clock, kept in the cable's
// Scheduler, so a peer whose timing comes only from that scheduler plays
// on the tty as it plays in-process.
//
// Characters the peer sends leave the fd when their last bit is done; the
// line is busy for one character time each, at the peer's format. What
// arrives on the fd reaches the peer as Frames, one character time apart,
// in the format the PC's side of the line is set to.
//
// A pty carries bytes only: no speed, no parity or framing errors, no
// break. On a pty the PC's format is read from the pty's settings (the PC's
// program sets them from its USART), so characters in another format reach
// the peer unreadable as they would on a wire; the other direction cannot
// be garbled, and faults that need a line condition are only counted as not
// carried. A serial device carries them: break with TIOCSBRK, a framing
// error with a space parity bit where the stop bit belongs.
#pragma once

#include "machine/host/exclusive_port.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <termios.h>
#include <vector>

// Why a serial device could not be had, for a person: "<path>: <reason>",
// and the hint of device_hints.h on a line of its own where there is one.
std::string port_open_error(const std::string& path, const PortOpenFailure& failure);

class TtyCable final : public SerialCable {
public:
    // A new pty; path() is its other side. The device's format sets the
    // character times. Without `watch_opens` the far end is found by
    // polling alone, as on a host without inotify.
    static std::unique_ptr<TtyCable> open_pty(const CharacterFormat& format, std::string& error, bool watch_opens = true);
    // A serial device, raw at the format's speed and framing, no flow
    // control of the kernel's, for this process alone (open_exclusive, its
    // lock in `lock_directory`). A pty of the cable's own takes no lock.
    static std::unique_ptr<TtyCable> open_tty(const std::string& path, const CharacterFormat& format,
        const std::string& lock_directory, std::string& error);
    // Puts a serial device's settings back, closes the fd and gives its
    // lock back.
    ~TtyCable() override;
    TtyCable(const TtyCable&) = delete;
    TtyCable& operator=(const TtyCable&) = delete;

    const std::string& path() const { return m_path; }
    bool is_pty() const { return m_pty; }
    // Whether a line condition of this kind reaches the PC.
    bool carries_line_errors() const { return !m_pty; }

    // Plugs the peer in (SerialPeer::connected).
    void plug(SerialPeer& peer);

    // Runs the line in real time until `done` holds (tested after each
    // event, each read and each change of the far end), a signal sets
    // `*interrupted`, or `limit` (scheduler time) passes. Returns true when
    // `done` held.
    bool run(const std::function<bool()>& done, const volatile int* interrupted = nullptr,
        std::optional<Time> limit = std::nullopt);
    // Runs what the peer still has to do without the line, at once: the
    // far end has gone, so nothing it does can reach anyone.
    void run_out();

    // The PC's side. A pty: whether the other side is open now, how often
    // it was opened, and whether its settings, after the last close, are
    // those it had before the first open. A serial device is always open.
    bool far_end_open() const { return m_far_open; }
    unsigned far_end_opens() const { return m_far_opens; }
    unsigned far_end_closes() const { return m_far_closes; }
    bool far_settings_restored() const { return m_settings_restored; }
    // The PC's settings as they were while the line was open last.
    const termios& far_settings_in_use() const { return m_far_in_use; }

    // Pulls the cable out: the fd is closed, the far end sees a hang-up.
    void hang_up();
    bool hung_up() const { return m_fd < 0; }

    // Nothing waits to go out, and the last character is on the wire.
    bool idle() const { return m_pending_writes == 0 && m_out.empty(); }
    Time now() const { return m_scheduler.now(); }

    size_t bytes_to_pc() const { return m_bytes_to_pc; }
    size_t bytes_from_pc() const { return m_bytes_from_pc; }
    // Sent while nobody had the far end open: lost, as on a wire.
    size_t bytes_dropped() const { return m_dropped; }
    // Framing errors, parity errors and breaks that a pty could not carry.
    size_t conditions_not_carried() const { return m_not_carried; }
    // Things that went wrong with the tty, in words (a failed write, the PC
    // at another speed than the device on a pty).
    const std::vector<std::string>& warnings() const { return m_warnings; }

    // SerialCable
    Scheduler& scheduler() override { return m_scheduler; }
    Time send_to_pc(const Frame& frame) override;
    Time to_pc_idle_at() const override { return m_line_free; }
    void break_to_pc(Time duration) override;
    void set_signals(const PeerSignals& signals) override;
    CharacterFormat pc_format() const override;

private:
    TtyCable(int fd, std::string path, bool pty, const CharacterFormat& format);
    Time clock() const;
    void catch_up();
    void look_at_far_end(bool opened_meanwhile);
    bool far_end_opened_meanwhile();
    void read_input();
    void take_byte(uint8_t byte, bool bad);
    void write_character(const Frame& frame);
    void flush_output();
    void warn(std::string text);

    int m_fd;
    int m_watch_fd = -1; // inotify on a pty's other side, where there is one: opens too short to poll for
    std::string m_path;
    bool m_pty;
    CharacterFormat m_format;
    Scheduler m_scheduler;
    int64_t m_origin_ns = 0;
    SerialPeer* m_peer = nullptr;

    // The far end.
    bool m_far_open = false;
    unsigned m_far_opens = 0;
    unsigned m_far_closes = 0;
    termios m_far_original {};
    termios m_far_in_use {};
    bool m_settings_restored = true;

    // A serial device's own settings, put back at the end, and its lock.
    std::unique_ptr<UucpLock> m_lock;
    bool m_restore_tty = false;
    termios m_tty_original {};
    termios m_tty_raw {};
    int m_mark_state = 0; // PARMRK decoding: 0 plain, 1 after 0xFF, 2 after 0xFF 0x00

    Time m_line_free = 0;      // toward the PC
    Time m_arrivals_free = 0;  // from the PC: the next character is done no sooner
    size_t m_pending_writes = 0;
    std::string m_out;         // the tty took none of it yet

    size_t m_bytes_to_pc = 0;
    size_t m_bytes_from_pc = 0;
    size_t m_dropped = 0;
    size_t m_not_carried = 0;
    bool m_speed_warned = false;
    std::vector<std::string> m_warnings;
};
