#include "host/serial_device.h"

#include "host/tty_format.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool same_signals(const PeerSignals& a, const PeerSignals& b)
{
    return a.cts == b.cts && a.dsr == b.dsr && a.cd == b.cd && a.ci == b.ci;
}

}

// ---- opening and closing ----

std::unique_ptr<SerialDevice> SerialDevice::open(const std::string& path, HostClock& clock,
    const std::string& lock_directory, OpenFailure& failure)
{
    std::unique_ptr<TtyPort> port = TtyPort::open_exclusive(path, lock_directory, failure);
    if (!port)
        return nullptr;
    // Eight data bits, no parity, one stop bit at the speed it has, until
    // the 8251A's mode byte and the 8253 say otherwise.
    if (HostStatus raw = port->make_raw(CharacterFormat {}); !raw) {
        failure.error = raw.error();
        return nullptr;
    }
    // What the tty holds from before (the rest of an earlier exchange) is
    // no part of this run: the 8251A is reset and has heard nothing.
    port->discard(TCIFLUSH);
    std::unique_ptr<SerialDevice> device(new SerialDevice(std::move(port), clock));
    TtyPort& opened = *device->m_port;
    device->m_line = format_of(opened.settings());
    if (opened.has_modem_lines()) {
        device->m_has_modem_lines = true;
        device->m_read_modem = [&opened](int& lines) { return bool(opened.modem_lines(lines)); };
    }
    if (auto lost = opened.input_losses()) {
        device->m_counts_lost = true;
        device->m_lost = *lost;
    }
    return device;
}

SerialDevice::SerialDevice(std::unique_ptr<TtyPort> port, HostClock& clock)
    : m_port(std::move(port))
    , m_clock(clock)
{
}

SerialDevice::~SerialDevice()
{
    if (m_cable)
        m_cable->scheduler().cancel(m_on_wire);
    if (m_port->break_on())
        (void)m_port->set_break(false);
    release_held_device();
    // What the device's XOFF held in the host and in the tty goes now.
    stop_output(false);
    m_priming = false;
    if (!m_hung_up)
        send_last_output();
    // m_port puts the lines and the settings back, closes the device and
    // gives its lock back.
}

// A run that ended while the PC's XOFF stood would leave the device
// waiting for an XON that no later run sends (its driver starts as
// running): the device is let go here, the host's side of the cable,
// because only the line tells whether the device was held, and only in its
// last character. In a restore the PC's 0x13 may be data; it is the last
// character only when the restore was cut there, and the device's copy is
// broken then anyway.
void SerialDevice::release_held_device()
{
    if (!m_hung_up && m_last_from_pc == xoff && m_pc_xoff)
        m_out += char(xon);
}

// What the 8251A sent before the end reaches the wire, and is off it by
// the line's pace and by the tty's own queue, before the settings change
// under the last character.
void SerialDevice::send_last_output()
{
    auto deadline = std::chrono::steady_clock::now() + last_output_limit;
    write_output();
    while (!m_out.empty() && !m_hung_up && m_port->wait_writable(deadline))
        write_output();
    if (m_hung_up)
        return;
    Time on_the_wire = std::max<Time>(m_wire_free - m_clock.reading(), 0);
    (void)m_port->wait_until_sent(std::chrono::nanoseconds(on_the_wire / 1000), deadline);
}

// ---- the PC's side ----

void SerialDevice::connected(SerialCable& cable)
{
    m_cable = &cable;
    m_told_once = false;
    update_signals(m_clock.reading(), true);
}

void SerialDevice::modem_lines_from(std::function<bool(int& lines)> read)
{
    m_read_modem = std::move(read);
    m_has_modem_lines = true;
    m_next_signal_poll = 0;
    update_signals(m_clock.reading(), true);
}

void SerialDevice::pc_format(const CharacterFormat& format)
{
    if (format.bit_time == 0)
        return; // the 8251A is not clocked yet: nothing to set
    // The tty's speed nearest to what the 8253 makes; a speed the tty does
    // not have then gives the framing errors that a wrong speed gives.
    // The line is what the tty took, which a different speed shows as
    // framing errors on the PC's side.
    if (m_port->set_line(nearest_speed(format.bits_per_second()), format))
        m_line = format_of(m_port->settings());
}

void SerialDevice::pc_lines(bool dtr, bool rts)
{
    if (rts != m_pc_rts) {
        m_pc_rts = rts;
        m_backlog.hold(pc_holds_device());
        deliver_next();
    }
    if (m_has_modem_lines)
        (void)m_port->set_outputs(dtr, rts);
}

void SerialDevice::pc_break(bool on)
{
    (void)m_port->set_break(on);
}

void SerialDevice::frame_from_pc(const Frame& frame)
{
    // The device as a PDA: an XOFF holds what it has not begun yet, an
    // XON lets it go on. The backlog is kept after a hang-up too, and
    // still goes to the PC as its driver asks.
    m_last_from_pc = frame.data;
    if (frame.data == xoff) {
        m_pc_xoff = true;
        m_backlog.hold(true);
    } else if (frame.data == xon) {
        m_pc_xoff = false;
        m_backlog.hold(pc_holds_device());
        deliver_next();
    } else {
        m_pc_sent_data = true;
    }
    if (m_hung_up)
        return;
    m_out += char(frame.data);
    Time now = m_clock.reading();
    if (m_pc_sent_data) {
        // Data waits for the batch's write (watch() flushes it before the
        // clock sleeps); the clock rests until the tty is down to its lead,
        // so that the machine sends the next few characters in one go. An
        // XOFF from the device still wakes it at once and reaches the 8251A
        // by the machine's time, which is behind.
        Time character = m_line.frame_time();
        Time queued_until = std::max(m_wire_free, now) + Time(m_out.size()) * character;
        Time rest_end = queued_until - send_lead * character;
        // The first character on an idle line, while the machine keeps up
        // with the host (a restore's start, a file's after the pause):
        // nothing goes to the tty until a batch's rest has given the
        // machine more to send, so that the queue starts primed.
        bool idle = m_wire_free <= now && m_out.size() == 1;
        bool keeping_up = m_cable && now - m_cable->scheduler().now() < character;
        if (idle && keeping_up && now >= m_send_rest_until) {
            rest_end = now + send_batch * character;
            m_priming = true;
        } else if (rest_end <= now && now >= m_send_rest_until) {
            // Run dry after all (a wake-up later than the lead): a batch's
            // rest primes it again.
            rest_end = now + send_batch * character;
        }
        if (rest_end > m_send_rest_until) {
            m_send_rest_until = rest_end;
            m_clock.rest_until(m_send_rest_until);
        }
    } else {
        write_output();
    }
    update_signals(now, false);
}

// A device that receives (a restore) gets no XOFF: the PC's stream pauses
// by itself while the job is stopped, and a 0x13 among its data would be
// stored. One the PC already holds needs none either.
void SerialDevice::suspend()
{
    if (m_hung_up || m_pc_sent_data || pc_holds_device() || m_held_for_stop)
        return;
    send_now(xoff);
    m_held_for_stop = true;
}

void SerialDevice::resume()
{
    if (!m_held_for_stop)
        return;
    m_held_for_stop = false;
    if (!m_hung_up && !pc_holds_device())
        send_now(xon);
}

// A character of the host's own, beside those of the 8251A.
void SerialDevice::send_now(uint8_t byte)
{
    m_out += char(byte);
    write_output();
}

// ---- the tty ----

void SerialDevice::write_output()
{
    // A dry queue gets nothing until its priming rest is over: a first
    // character written at once would leave the wire idle for the rest.
    if (m_priming && m_clock.reading() < m_send_rest_until)
        return;
    m_priming = false;
    while (!m_out.empty() && !m_hung_up && !m_output_stopped) {
        ssize_t written = ::write(m_port->fd(), m_out.data(), m_out.size());
        if (written > 0) {
            m_tty_full = false;
            Time now = m_clock.reading();
            Time character = m_line.frame_time();
            for (ssize_t i = 0; i < written; ++i)
                m_wire_free = std::max(m_wire_free, now) + character;
            m_out.erase(0, size_t(written));
            m_tty_may_hold = true;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_tty_full = true;
            return;
        }
        hang_up(written < 0 ? errno : 0);
    }
}

// Everything the tty holds, up to the backlog's cap: a short read has
// emptied the tty, and poll() tells when there is more.
SerialDevice::Read SerialDevice::read_input(Time now)
{
    unsigned char buffer[read_size];
    Read read = Read::none;
    while (room_for_input()) {
        ssize_t got = ::read(m_port->fd(), buffer, sizeof buffer);
        if (got > 0) {
            note_kernel_losses();
            receive_bytes(std::string_view(reinterpret_cast<const char*>(buffer), size_t(got)));
            read = Read::some;
            if (size_t(got) == sizeof buffer)
                continue;
            break;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        hang_up(got < 0 ? errno : 0);
        return Read::ended;
    }
    // A window only while the PC sends nothing but XON and XOFF (a
    // backup): in a restore it would make the device's XOFF late.
    if (read == Read::some && !m_pc_sent_data && m_out.empty() && m_wire_free <= now) {
        m_rest_until = now + std::clamp(backlog_on_wire_until() - now, read_window, longest_read_window);
        m_read_after_rest = true;
        m_clock.rest_until(m_rest_until);
    }
    return read;
}

// The device's XOFF in a restore stops the tty's output too, so that what
// it holds for the wire waits there with what the 8251A still sends,
// which waits here. A far end that holds the line holds what was on its
// way as well (a UART's stopped queue, the PC's side of a cable that
// honours XOFF): the lead still to go is kept from the stop to the XON,
// when it goes on from where it stood.
void SerialDevice::stop_output(bool stop)
{
    if (stop == m_output_stopped)
        return;
    m_output_stopped = stop;
    (void)m_port->stop_output(stop);
    Time now = m_clock.reading();
    if (stop)
        m_lead_held = std::max<Time>(m_wire_free - now, 0);
    else
        m_wire_free = std::max(m_wire_free, now + m_lead_held);
}

// Characters the kernel dropped (a device that ignores XOFF on a real
// port, a driver that could not keep up) leave a gap before the next
// character that arrives: the 8251A reports it as an overrun there.
void SerialDevice::note_kernel_losses()
{
    if (!m_counts_lost)
        return;
    auto lost = m_port->input_losses();
    if (lost && *lost != m_lost) {
        m_lost = *lost;
        m_loss_pending = true;
    }
}

void SerialDevice::hang_up(int error)
{
    if (m_hung_up)
        return;
    // Hung up (a pulled adapter, a far end that closed): the device is
    // gone with its signals, and RxD lies at space from now on, which the
    // 8251A reports as a break. Nothing the PC sends goes anywhere.
    m_hung_up = true;
    m_hang_up_error = error;
    m_out.clear();
    // What the device sent before still reaches the PC; then the line dies.
    deliver_next();
}

void SerialDevice::receive_bytes(std::string_view bytes)
{
    for (char byte : bytes) {
        Received received {};
        if (m_decoder.take(uint8_t(byte), received)) {
            received.lost_before = m_loss_pending;
            m_loss_pending = false;
            m_backlog.push(received);
            // In a restore the device sends nothing but XON and XOFF: from
            // its XOFF the tty is given nothing until its XON, as the tty's
            // own output flow control would hold it. The 8251A hears the
            // XOFF later, by the machine's time, and what it sends until
            // its driver stops waits here.
            if (m_pc_sent_data && received.kind == Received::Kind::data && (received.data == xoff || received.data == xon))
                stop_output(received.data == xoff);
        }
    }
    deliver_next();
}

// The next character of the backlog goes on the wire when the last one is
// done, unless the PC holds the device. The device's own XON and XOFF go
// even then: a PDA that is held still says when it is full.
void SerialDevice::deliver_next()
{
    if (!m_cable || m_on_wire.valid())
        return;
    if (m_backlog.empty()) {
        if (m_hung_up && !m_line_dead) {
            // Gone with its signals: RxD lies at space long enough for the
            // 8251A to report a break, then at mark, as a receiver reads
            // an input left open. A break that lasted would give the
            // machine a character of zeros every frame to take, and the
            // host a wake-up for each, for as long as the run goes on.
            // Nothing the PC sends goes anywhere.
            m_line_dead = true;
            m_hung_up_at = m_clock.reading();
            m_modem = PeerSignals { false, false, false, false };
            m_cable->break_to_pc(detectable_break());
            update_signals(m_hung_up_at, false);
        }
        return;
    }
    const Received& next = m_backlog.front();
    bool flow = next.kind == Received::Kind::data && (next.data == xon || next.data == xoff);
    if (!m_backlog.may_begin(flow))
        return;
    // Begun no sooner than the machine can take it, by its own time: after
    // a stall of the host, or a rest of the clock, the backlog goes on at
    // the line's pace as the machine catches up, never in one burst.
    auto begun = m_backlog.begin(m_cable->scheduler().now(), m_line.frame_time(), flow);
    m_backlog.busy_until(put_on_wire(begun.character, begun.done));
    m_on_wire = m_cable->scheduler().at(m_backlog.free_at(), [this] {
        m_on_wire = {};
        deliver_next();
    });
}

void SerialDevice::note_traffic(const Received& received)
{
    bool flow = received.kind == Received::Kind::data && (received.data == xon || received.data == xoff);
    if (flow)
        return;
    ++m_traffic.characters;
    m_traffic.last_at = m_clock.reading();
    if (received.kind != Received::Kind::data) {
        m_traffic.error_first = m_traffic.error_first || m_traffic.first.size() < Traffic::first_kept;
        return;
    }
    m_traffic.last = received.data;
    if (m_traffic.first.size() < Traffic::first_kept)
        m_traffic.first += char(received.data);
}

// Returns when the PC's side has taken it.
Time SerialDevice::put_on_wire(const Received& received, Time done)
{
    note_traffic(received);
    Frame frame { received.data, m_line, false, false, received.lost_before };
    switch (received.kind) {
    case Received::Kind::data:
        if (received.data == xoff && !m_device_xoff) {
            m_device_xoff = true;
            m_device_xoff_since = m_clock.reading();
        } else if (received.data == xon) {
            m_device_xoff = false;
        }
        return m_cable->arrived_for_pc(frame, done);
    case Received::Kind::error:
        // The tty marks parity and framing errors alike: with parity on,
        // take it for a parity error.
        frame.bad_parity = m_line.parity != CharacterFormat::parity_none;
        frame.bad_stop = !frame.bad_parity;
        return m_cable->arrived_for_pc(frame, done);
    case Received::Kind::line_break:
        m_cable->break_to_pc(detectable_break());
        break;
    }
    return m_cable->to_pc_idle_at();
}

// Long enough for the 8251A's break detect (two whole frames).
Time SerialDevice::detectable_break() const { return 3 * m_line.frame_time(); }

// When the backlog's last character would be done on the wire if the PC
// let it all go on: by the machine's time, which the machine catches up
// with while the clock rests.
Time SerialDevice::backlog_on_wire_until() const
{
    Time start = m_cable ? std::max(m_backlog.free_at(), m_cable->scheduler().now()) : m_backlog.free_at();
    return start + Time(m_backlog.size()) * m_line.frame_time();
}

std::optional<SerialDevice::DeviceHold> SerialDevice::device_hold() const
{
    if (m_cts_off_since >= 0)
        return DeviceHold { "CTS inactive", m_cts_off_since };
    if (m_device_xoff)
        return DeviceHold { "XOFF", m_device_xoff_since };
    return std::nullopt;
}

// How many characters the tty may be ahead of the wire: a batch and one
// more before CTS goes inactive, and once it has, one fewer before it is
// active again, so that the queue stays primed across the hold. A PC whose
// 8251A runs a little faster than the tty is held once in many
// characters, the lead its wake-up's margin.
int SerialDevice::allowed_ahead() const
{
    bool held = m_told_once && !m_told.cts;
    return held ? send_batch + queue_limit - 1 : send_batch + queue_limit;
}

bool SerialDevice::backed_up(Time now)
{
    if (m_tty_full)
        return true;
    Time ahead = std::max<Time>(m_wire_free - now, 0) + Time(m_out.size()) * m_line.frame_time();
    if (ahead > allowed_ahead() * m_line.frame_time())
        return true;
    // The tty's own queue, for a line slower than its pace says (a device
    // that holds it by hardware): asked only until it is seen empty.
    if (!m_tty_may_hold)
        return false;
    int queued = m_port->output_queued();
    if (queued == 0)
        m_tty_may_hold = false;
    return queued > allowed_ahead();
}

void SerialDevice::update_signals(Time now, bool poll_modem)
{
    if (poll_modem && now >= m_next_signal_poll && !m_hung_up) {
        m_next_signal_poll = now + signal_poll_interval;
        int modem = 0;
        if (m_has_modem_lines && m_read_modem(modem))
            m_modem = PeerSignals { (modem & TIOCM_CTS) != 0, (modem & TIOCM_DSR) != 0, (modem & TIOCM_CAR) != 0,
                (modem & TIOCM_RNG) != 0 };
        else if (!m_has_modem_lines)
            m_modem = PeerSignals {}; // a pty has no modem lines: all there
        if (m_modem.cts)
            m_cts_off_since = -1;
        else if (m_cts_off_since < 0)
            m_cts_off_since = now;
    }
    PeerSignals signals = m_modem;
    signals.cts = signals.cts && !m_hung_up && !backed_up(now);
    if (m_cable && (!m_told_once || !same_signals(signals, m_told))) {
        m_told = signals;
        m_told_once = true;
        m_cable->set_signals(signals);
    }
}

HostSource::Watch SerialDevice::watch(Time now)
{
    Watch watch;
    // What the 8251A sent since the last wake-up goes to the tty before
    // the clock sleeps.
    if (!m_tty_full)
        write_output();
    if (m_hung_up)
        return watch;
    bool room = room_for_input();
    bool input = room && now >= m_rest_until;
    short events = short((input ? POLLIN : 0) | (m_tty_full ? POLLOUT : 0));
    if (events) {
        watch.fd = m_port->fd();
        watch.events = events;
    }
    auto sooner = [&](Time due) {
        if (watch.deadline < 0 || due < watch.deadline)
            watch.deadline = due;
    };
    if (room && !input)
        sooner(m_rest_until);
    if (m_priming && !m_out.empty())
        sooner(m_send_rest_until);
    if (m_has_modem_lines)
        sooner(m_next_signal_poll);
    if (m_told_once && !m_told.cts && m_modem.cts && !m_output_stopped) {
        // Held back by the queue: look again when it should have drained.
        Time drained = m_wire_free - allowed_ahead() * m_line.frame_time();
        sooner(std::max(drained, now + std::min(m_line.frame_time(), milliseconds(1))));
    }
    return watch;
}

void SerialDevice::service(short revents, Time now)
{
    // At the end of a read window the tty is read without asking poll()
    // first: it has most likely brought more.
    bool window_over = m_read_after_rest && now >= m_rest_until;
    if ((window_over || (revents & (POLLIN | POLLHUP | POLLERR))) && room_for_input()) {
        m_read_after_rest = false;
        // A tty that reports a hang-up with nothing left to read is gone.
        if (read_input(now) == Read::none && (revents & POLLHUP))
            hang_up(0);
    }
    // A queue being primed is written once the machine has caught up with
    // the rest, before the clock sleeps again (watch()).
    if (!m_priming)
        write_output();
    update_signals(now, true);
}
