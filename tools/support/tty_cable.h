// A cable in real time between a SerialPeer (the simulated device) and a
// host tty: a new pty, whose other side the PC's program opens, or a given
// serial device. Time is the host's steady clock, kept in the cable's
// Scheduler, so a peer whose timing comes only from that scheduler plays
// on the tty as it plays in-process.
//
// Characters the peer sends leave the fd when their last bit is done; the
// line is busy for one character time each, at the peer's format.
//
// What the fd has handed over and the peer has not yet taken is the PC's,
// not yet on the virtual wire: it reaches the peer as Frames, in the format
// the PC's side of the line is set to, one character time apart from when
// the peer can take them, so a burst of the PC's program, or a stall of
// this one, arrives at the line's pace. While the peer holds the PC (its
// XOFF, where the PC's side honours it, or its RTS inactive) at most
// characters_after_hold more arrive, as from a PC on a real cable, and the
// rest waits for the release. The fd is read no faster than that, so the
// PC's program meets back-pressure; nothing is dropped.
//
// A pty carries bytes only: no speed, no parity or framing errors, no
// break. On a pty the PC's format is read from the pty's settings (the PC's
// program sets them from its USART), so characters in another format reach
// the peer unreadable as they would on a wire; the other direction cannot
// be garbled, and faults that need a line condition are only counted as not
// carried. A serial device carries them: break with TIOCSBRK, a framing
// error with a space parity bit where the stop bit belongs.
#pragma once

#include "host/tty_marks.h"
#include "host/tty_port.h"
#include "machine/line_backlog.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"

#include <algorithm>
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
    // Characters the PC still begins after the peer's XOFF has reached it,
    // or the peer's RTS has gone inactive.
    static constexpr unsigned characters_after_hold = 2;
    // The fd is read while fewer characters than this wait for the wire, at
    // most read_size bytes at a time.
    static constexpr size_t backlog_low = 64;
    static constexpr size_t read_size = 256;

    // A new pty; path() is its other side. The device's format sets the
    // character times. Without `watch_opens` the far end is found by
    // polling alone, as on a host without inotify.
    static std::unique_ptr<TtyCable> open_pty(const CharacterFormat& format, std::string& error, bool watch_opens = true);
    // A serial device, raw at the format's speed and framing, no flow
    // control of the kernel's, for this process alone (TtyPort, its lock in
    // `lock_directory`). A pty of the cable's own takes no lock.
    static std::unique_ptr<TtyCable> open_tty(const std::string& path, const CharacterFormat& format,
        const std::string& lock_directory, std::string& error);
    // The port puts a serial device's settings and lines back, closes the
    // fd and gives its lock back.
    ~TtyCable() override;
    TtyCable(const TtyCable&) = delete;
    TtyCable& operator=(const TtyCable&) = delete;

    const std::string& path() const { return m_path; }
    bool is_pty() const { return m_pty; }
    // Whether a line condition of this kind reaches the PC.
    bool carries_line_errors() const { return !m_pty; }

    // Plugs the peer in (SerialPeer::connected).
    void plug(SerialPeer& peer);
    // The PC's side honours the peer's XOFF and XON, as the PC's driver
    // does while it sends: for a peer that sends nothing else (a receiving
    // device). Its RTS (set_signals' cts) holds the PC's side always.
    void honour_peer_flow_control(bool on = true) { m_honour_flow = on; }
    // The peer's characters reach the fd `size` at a time, as a USB
    // adapter hands them over: when the last of them is done, or that many
    // character times after the first of them was done, whichever comes
    // first (its latency timer). 1: each as it is done.
    void hand_over_in_bursts(size_t size) { m_burst = std::max<size_t>(size, 1); }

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
    bool hung_up() const { return !m_port->is_open(); }

    // Nothing waits to go out, and the last character is on the wire.
    bool idle() const { return m_pending_writes == 0 && m_out.empty(); }
    Time now() const { return m_scheduler.now(); }

    size_t bytes_to_pc() const { return m_bytes_to_pc; }
    // What reached the peer, and what the fd handed over and waits for the
    // wire.
    size_t bytes_from_pc() const { return m_bytes_from_pc; }
    size_t backlog() const { return m_from_pc.size(); }
    // The peer holds the PC's side: its XOFF stands, or its RTS is inactive.
    bool peer_holds_pc() const { return m_from_pc.held(); }
    // The most characters that the PC's side sent after a hold had been
    // handed to it (the peer's XOFF written to the fd, or its RTS made
    // inactive), counted at each release.
    size_t most_after_hold() const { return m_most_after_hold; }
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
    TtyCable(std::unique_ptr<TtyPort> port, std::string path, bool pty, const CharacterFormat& format);
    Time clock() const;
    void catch_up();
    void look_at_far_end(bool opened_meanwhile);
    bool far_end_opened_meanwhile();
    enum class Read { paced, all };
    void read_input(Read how);
    void take_byte(uint8_t byte, bool bad);
    void take_break();
    void deliver_next();
    void peer_flow(bool xoff_stands, bool cts);
    size_t sent_by_pc() const;
    void write_character(const Frame& frame);
    void flush_output();
    void hand_over(char byte);
    void warn(std::string text);

    std::unique_ptr<TtyPort> m_port;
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

    TtyMarkDecoder m_marks; // a serial device's input

    Time m_line_free = 0;      // toward the PC

    // From the PC: a character, or a break of the PC's.
    struct FromPc {
        Frame frame;
        bool line_break = false;
    };
    LineBacklog<FromPc> m_from_pc { characters_after_hold };
    Scheduler::EventId m_arrival; // the one on the wire reaches the peer then
    bool m_honour_flow = false;
    bool m_peer_xoff = false;     // the peer's last XOFF or XON was XOFF, and it has reached the PC
    bool m_peer_cts = true;       // the peer's RTS, the PC's CS
    size_t m_pending_writes = 0;
    std::string m_out;         // the tty took none of it yet
    bool m_fd_full = false;    // the fd took no more of m_out
    size_t m_burst = 1;
    Scheduler::EventId m_burst_timer; // the latest moment the burst in m_out is handed over

    size_t m_bytes_to_pc = 0;
    size_t m_bytes_from_pc = 0;
    size_t m_sent_at_hold = 0;
    size_t m_most_after_hold = 0;
    size_t m_dropped = 0;
    size_t m_not_carried = 0;
    bool m_speed_warned = false;
    std::vector<std::string> m_warnings;
};
