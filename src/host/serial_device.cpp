#include "host/serial_device.h"

#include "host/signals.h"
#include "host/tty_format.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

// The parts of the settings that raw use depends on.
constexpr tcflag_t input_off = IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t input_on = PARMRK | INPCK;
constexpr tcflag_t local_off = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
#ifdef CRTSCTS
constexpr tcflag_t control_off = CRTSCTS;
#else
constexpr tcflag_t control_off = 0;
#endif
constexpr tcflag_t control_on = CREAD | CLOCAL;

bool is_raw(const termios& settings)
{
    return !(settings.c_iflag & input_off) && (settings.c_iflag & input_on) == input_on
        && !(settings.c_oflag & OPOST) && !(settings.c_lflag & local_off) && !(settings.c_cflag & control_off)
        && (settings.c_cflag & control_on) == control_on;
}

bool same_signals(const PeerSignals& a, const PeerSignals& b)
{
    return a.cts == b.cts && a.dsr == b.dsr && a.cd == b.cd && a.ci == b.ci;
}

}

// ---- the PARMRK marks ----

bool SerialDevice::MarkDecoder::take(uint8_t byte, Received& received)
{
    switch (m_state) {
    case 0:
        if (byte == 0xFF) {
            m_state = 1;
            return false;
        }
        received = { Received::Kind::data, byte };
        return true;
    case 1:
        if (byte == 0x00) {
            m_state = 2;
            return false;
        }
        // 0xFF 0xFF is a data byte 0xFF; nothing else follows a lone 0xFF.
        m_state = 0;
        received = { Received::Kind::data, byte };
        return true;
    default:
        m_state = 0;
        // A break is 0xFF 0x00 0x00 (a character of zeros with a bad
        // parity or stop bit reads the same).
        received = { byte == 0x00 ? Received::Kind::line_break : Received::Kind::error, byte };
        return true;
    }
}

// ---- opening and closing ----

std::unique_ptr<SerialDevice> SerialDevice::open(const std::string& path, HostClock& clock,
    const std::string& lock_directory, OpenFailure& failure)
{
    ExclusivePort port = open_exclusive(path, lock_directory, failure);
    if (port.fd < 0)
        return nullptr;
    int fd = port.fd;
    const termios original = port.original;
    std::unique_ptr<SerialDevice> device(new SerialDevice(fd, original, clock, std::move(port.lock)));
    termios raw = original;
    raw.c_iflag = (raw.c_iflag & ~input_off) | input_on;
    raw.c_oflag &= tcflag_t(~OPOST);
    raw.c_lflag &= tcflag_t(~local_off);
    raw.c_cflag = (raw.c_cflag & ~(control_off | character_flags)) | control_on | CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    termios applied {};
    // tcsetattr succeeds when any of the changes was made: read them back.
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        failure.error = errno;
        return nullptr;
    }
    if (::tcgetattr(fd, &applied) != 0 || !is_raw(applied)) {
        failure.error = EINVAL;
        return nullptr;
    }
    device->m_raw = applied;
    device->m_line = format_of(applied);
    // What the tty holds from before (the rest of an earlier exchange) is
    // no part of this run: the 8251A is reset and has heard nothing.
    ::tcflush(fd, TCIFLUSH);
    int modem = 0;
    if (::ioctl(fd, TIOCMGET, &modem) == 0) {
        device->m_has_modem_lines = true;
        device->m_original_modem = modem;
        device->m_read_modem = [fd](int& lines) { return ::ioctl(fd, TIOCMGET, &lines) == 0; };
    }
#ifdef TIOCGICOUNT
    serial_icounter_struct counts {};
    if (::ioctl(fd, TIOCGICOUNT, &counts) == 0) {
        device->m_counts_lost = true;
        device->m_lost = uint64_t(counts.overrun) + uint64_t(counts.buf_overrun);
    }
#endif
    return device;
}

SerialDevice::SerialDevice(int fd, const termios& original, HostClock& clock, std::unique_ptr<UucpLock> lock)
    : m_lock(std::move(lock))
    , m_fd(fd)
    , m_original(original)
    , m_clock(clock)
{
    emergency_restore_add(fd, original);
}

SerialDevice::~SerialDevice()
{
    if (m_cable)
        m_cable->scheduler().cancel(m_on_wire);
    if (m_break_on)
        ::ioctl(m_fd, TIOCCBRK);
    // A run that ended while the PC's XOFF stood would leave the device
    // waiting for an XON that no later run sends (its driver starts as
    // running): the device is let go here, the host's side of the cable,
    // because only the line tells whether the device was held, and only
    // in its last character. In a restore the PC's 0x13 may be data; it
    // is the last character only when the restore was cut there, and the
    // device's copy is broken then anyway.
    if (!m_hung_up && m_last_from_pc == xoff && m_pc_xoff)
        m_out += char(xon);
    // What the device's XOFF held in the host goes now, as it would have
    // gone from the tty.
    m_output_stopped = false;
    if (!m_hung_up) {
        // What the 8251A sent before the end reaches the wire.
        Time limit = m_clock.reading() + milliseconds(500);
        for (;;) {
            write_output();
            // and is off it, by the line's pace, before the settings change
            // under the last character.
            int queued = 0;
            bool pending = !m_out.empty() || (::ioctl(m_fd, TIOCOUTQ, &queued) == 0 && queued > 0)
                || m_clock.reading() < m_wire_free;
            if (!pending || m_hung_up || m_clock.reading() >= limit)
                break;
            ::poll(nullptr, 0, 1);
        }
    }
    if (m_has_modem_lines) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        int on = m_original_modem & lines;
        int off = lines & ~on;
        if (on)
            ::ioctl(m_fd, TIOCMBIS, &on);
        if (off)
            ::ioctl(m_fd, TIOCMBIC, &off);
    }
    ::tcsetattr(m_fd, TCSANOW, &m_original);
    ::ioctl(m_fd, TIOCNXCL);
    emergency_restore_remove(m_fd);
    ::close(m_fd);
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
    termios wanted = m_raw;
    // The tty's speed nearest to what the 8253 makes; a speed the tty does
    // not have then gives the framing errors that a wrong speed gives.
    speed_t speed = nearest_speed(format.bits_per_second());
    cfsetispeed(&wanted, speed);
    cfsetospeed(&wanted, speed);
    set_character_format(wanted, format);
    ::tcsetattr(m_fd, TCSANOW, &wanted);
    // The line is what the tty took, which a different speed shows as
    // framing errors on the PC's side.
    termios applied {};
    if (::tcgetattr(m_fd, &applied) == 0) {
        m_raw = applied;
        m_line = format_of(applied);
    }
}

void SerialDevice::pc_lines(bool dtr, bool rts)
{
    if (rts != m_pc_rts) {
        m_pc_rts = rts;
        m_begun_in_hold = 0;
        deliver_next();
    }
    if (!m_has_modem_lines)
        return;
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
    if (on)
        ::ioctl(m_fd, TIOCMBIS, &on);
    if (off)
        ::ioctl(m_fd, TIOCMBIC, &off);
}

void SerialDevice::pc_break(bool on)
{
    m_break_on = on;
    ::ioctl(m_fd, on ? TIOCSBRK : TIOCCBRK);
}

void SerialDevice::frame_from_pc(const Frame& frame)
{
    // The device as a PDA: an XOFF holds what it has not begun yet, an
    // XON lets it go on. The backlog is kept after a hang-up too, and
    // still goes to the PC as its driver asks.
    m_last_from_pc = frame.data;
    if (frame.data == xoff) {
        if (!m_pc_xoff)
            m_begun_in_hold = 0;
        m_pc_xoff = true;
    } else if (frame.data == xon) {
        m_pc_xoff = false;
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
        // clock sleeps); the clock rests for a batch's time, so that the
        // machine sends the next few characters in one go. An XOFF from
        // the device still wakes it at once and reaches the 8251A by the
        // machine's time, which is behind.
        if (now >= m_send_rest_until) {
            m_send_rest_until = now + send_batch * m_line.frame_time();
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
    while (!m_out.empty() && !m_hung_up && !m_output_stopped) {
        ssize_t written = ::write(m_fd, m_out.data(), m_out.size());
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

// One read a wake-up: a short read has emptied the tty, and poll() tells
// when there is more.
SerialDevice::Read SerialDevice::read_input(Time now)
{
    unsigned char buffer[read_size];
    for (;;) {
        ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got > 0) {
            size_t first_new = m_backlog.size();
            receive_bytes(std::string_view(reinterpret_cast<const char*>(buffer), size_t(got)));
            note_kernel_losses(first_new);
            // A window only while the PC sends nothing but XON and XOFF (a
            // backup): in a restore it would make the device's XOFF late.
            if (!m_pc_sent_data && m_out.empty() && m_wire_free <= now) {
                m_rest_until = now + std::clamp(backlog_on_wire_until() - now, read_window, longest_read_window);
                m_read_after_rest = true;
                m_clock.rest_until(m_rest_until);
            }
            return Read::some;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Read::none;
        hang_up(got < 0 ? errno : 0);
        return Read::ended;
    }
}

// Characters the kernel dropped (a device that ignores XOFF on a real
// port, a driver that could not keep up) leave a gap before the next
// character that arrives: the 8251A reports it as an overrun there.
void SerialDevice::note_kernel_losses(size_t first_new)
{
#ifdef TIOCGICOUNT
    if (!m_counts_lost)
        return;
    serial_icounter_struct counts {};
    if (::ioctl(m_fd, TIOCGICOUNT, &counts) != 0)
        return;
    uint64_t lost = uint64_t(counts.overrun) + uint64_t(counts.buf_overrun);
    if (lost != m_lost) {
        m_lost = lost;
        if (first_new < m_backlog.size())
            m_backlog[first_new].lost_before = true;
        else
            m_loss_pending = true;
    }
#else
    (void)first_new;
#endif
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
            m_backlog.push_back(received);
            // In a restore the device sends nothing but XON and XOFF: from
            // its XOFF the tty is given nothing until its XON, as the tty's
            // own output flow control would hold it. The 8251A hears the
            // XOFF later, by the machine's time, and what it sends until
            // its driver stops waits here.
            if (m_pc_sent_data && received.kind == Received::Kind::data && (received.data == xoff || received.data == xon))
                m_output_stopped = received.data == xoff;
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
            // Gone with its signals: RxD lies at space from now on, which
            // the 8251A reports as a break; nothing the PC sends goes anywhere.
            m_line_dead = true;
            m_hung_up_at = m_clock.reading();
            m_modem = PeerSignals { false, false, false, false };
            m_cable->break_to_pc(seconds(24 * 3600));
            update_signals(m_hung_up_at, false);
        }
        return;
    }
    const Received& next = m_backlog.front();
    bool flow = next.kind == Received::Kind::data && (next.data == xon || next.data == xoff);
    if (!flow && pc_holds_device()) {
        if (m_begun_in_hold >= characters_after_hold)
            return;
        ++m_begun_in_hold;
    }
    // Begun no sooner than the machine can take it, by its own time: after
    // a stall of the host, or a rest of the clock, the backlog goes on at
    // the line's pace as the machine catches up, never in one burst.
    Received received = next;
    m_backlog.pop_front();
    put_on_wire(received, std::max(m_to_pc_free, m_cable->scheduler().now()));
    m_on_wire = m_cable->scheduler().at(m_to_pc_free, [this] {
        m_on_wire = {};
        deliver_next();
    });
}

void SerialDevice::put_on_wire(const Received& received, Time start)
{
    Time done = start + m_line.frame_time();
    Frame frame { received.data, m_line, false, false, received.lost_before };
    switch (received.kind) {
    case Received::Kind::data:
        if (received.data == xoff && !m_device_xoff) {
            m_device_xoff = true;
            m_device_xoff_since = m_clock.reading();
        } else if (received.data == xon) {
            m_device_xoff = false;
        }
        m_to_pc_free = m_cable->arrived_for_pc(frame, done);
        break;
    case Received::Kind::error:
        // The tty marks parity and framing errors alike: with parity on,
        // take it for a parity error.
        frame.bad_parity = m_line.parity != CharacterFormat::parity_none;
        frame.bad_stop = !frame.bad_parity;
        m_to_pc_free = m_cable->arrived_for_pc(frame, done);
        break;
    case Received::Kind::line_break:
        // Long enough for the 8251A's break detect (two whole frames).
        m_cable->break_to_pc(3 * m_line.frame_time());
        m_to_pc_free = m_cable->to_pc_idle_at();
        break;
    }
}

// When the backlog's last character would be done on the wire if the PC
// let it all go on: by the machine's time, which the machine catches up
// with while the clock rests.
Time SerialDevice::backlog_on_wire_until() const
{
    Time start = m_cable ? std::max(m_to_pc_free, m_cable->scheduler().now()) : m_to_pc_free;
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
// more before CTS goes inactive, and once it has, only one before it is
// active again. Without the margin between them a PC whose 8251A runs a
// little faster than the tty would be held, and the clock woken, for
// every character.
int SerialDevice::allowed_ahead() const
{
    bool held = m_told_once && !m_told.cts;
    return held ? queue_limit : send_batch + queue_limit;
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
    int queued = 0;
    if (::ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued == 0)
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
    bool room = m_backlog.size() < backlog_low;
    bool input = room && now >= m_rest_until;
    short events = short((input ? POLLIN : 0) | (m_tty_full ? POLLOUT : 0));
    if (events) {
        watch.fd = m_fd;
        watch.events = events;
    }
    auto sooner = [&](Time due) {
        if (watch.deadline < 0 || due < watch.deadline)
            watch.deadline = due;
    };
    if (room && !input)
        sooner(m_rest_until);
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
    if ((window_over || (revents & (POLLIN | POLLHUP | POLLERR))) && m_backlog.size() < backlog_low) {
        m_read_after_rest = false;
        // A tty that reports a hang-up with nothing left to read is gone.
        if (read_input(now) == Read::none && (revents & POLLHUP))
            hang_up(0);
    }
    write_output();
    update_signals(now, true);
}
