#include "support/tty_cable.h"

#include "host/device_hints.h"
#include "host/host_message.h"
#include "host/tty_format.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace {

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag
        && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b)
        && cfgetospeed(&a) == cfgetospeed(&b);
}

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// poll() for at most `wait`: to the nanosecond where ppoll() is there,
// else rounded up to the next millisecond.
int wait_for(pollfd* watches, nfds_t count, Time wait)
{
#if defined(__linux__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
    timespec timeout { time_t(wait / picoseconds_per_second), long((wait % picoseconds_per_second) / 1000) };
    return ::ppoll(watches, count, &timeout, nullptr);
#else
    Time millisecond = milliseconds(1);
    return ::poll(watches, count, int((wait + millisecond - 1) / millisecond));
#endif
}

constexpr uint8_t xon = 0x11;
constexpr uint8_t xoff = 0x13;
constexpr Time longest_sleep = milliseconds(100);
constexpr Time far_end_look_interval = milliseconds(5);

}

// ---- opening and closing ----

std::unique_ptr<TtyCable> TtyCable::open_pty(const CharacterFormat& format, std::string& error, bool watch_opens)
{
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open a pty: ") + std::strerror(errno);
        return nullptr;
    }
    // ptsname's buffer is static; the path is copied at once (one thread).
    const char* other_side = ::grantpt(fd) == 0 && ::unlockpt(fd) == 0 ? ::ptsname(fd) : nullptr;
    if (!other_side) {
        error = std::string("cannot set up a pty: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::string name = other_side;
    // Until the other side has been open once, the pty cannot tell that it
    // is closed; after one open and close it reports a hang-up for as long
    // as nobody has it open.
    int other = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) {
        error = name + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    ::close(other);
    std::unique_ptr<TtyCable> cable(new TtyCable(TtyPort::adopt(fd), name, true, format));
    // The pty's settings are those of its other side.
    ::tcgetattr(fd, &cable->m_far_original);
    cable->m_far_in_use = cable->m_far_original;
    // Everywhere the far end is looked at every few milliseconds while it
    // is closed. Where inotify is there, a program that opens the line and
    // closes it again at once (one told N at its question) is seen all the
    // same.
#ifdef __linux__
    if (watch_opens) {
        cable->m_watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (cable->m_watch_fd >= 0 && ::inotify_add_watch(cable->m_watch_fd, name.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(cable->m_watch_fd);
            cable->m_watch_fd = -1;
        }
    }
#else
    (void)watch_opens;
#endif
    return cable;
}

std::unique_ptr<TtyCable> TtyCable::open_tty(const std::string& path, const CharacterFormat& format,
    const std::string& lock_directory, std::string& error)
{
    auto speed = exact_speed(format.bits_per_second());
    if (!speed) {
        error = "a tty has no speed of " + std::to_string(format.bits_per_second()) + " bps";
        return nullptr;
    }
    PortOpenFailure failure;
    std::unique_ptr<TtyPort> port = TtyPort::open_exclusive(path, lock_directory, failure);
    if (!port) {
        error = port_open_error(path, failure);
        return nullptr;
    }
    if (HostStatus raw = port->make_raw(format, *speed); !raw) {
        bool not_taken = raw.what() == TtyPort::not_taken;
        error = path + ": " + (not_taken ? "the tty does not take these line settings" : std::strerror(raw.error()));
        return nullptr;
    }
    port->discard(TCIOFLUSH);
    std::unique_ptr<TtyCable> cable(new TtyCable(std::move(port), path, false, format));
    cable->m_far_open = true; // a serial line is there whether the far end listens or not
    return cable;
}

std::string port_open_error(const std::string& path, const PortOpenFailure& failure)
{
    std::string text = path + ": " + (failure.error == ENOTTY ? "not a tty" : std::strerror(failure.error));
    std::string hint = open_failure_hint(path, failure);
    if (!hint.empty())
        text += "\n" + program_message(hint);
    return text;
}

TtyCable::TtyCable(std::unique_ptr<TtyPort> port, std::string path, bool pty, const CharacterFormat& format)
    : m_port(std::move(port))
    , m_path(std::move(path))
    , m_pty(pty)
    , m_format(format)
    , m_origin_ns(steady_ns())
{
}

TtyCable::~TtyCable()
{
    if (m_watch_fd >= 0)
        ::close(m_watch_fd);
}

void TtyCable::plug(SerialPeer& peer)
{
    catch_up();
    m_peer = &peer;
    peer.connected(*this);
    // What the PC wrote before the peer was there waits for it.
    deliver_next();
}

void TtyCable::hang_up()
{
    if (!m_port->is_open())
        return;
    catch_up();
    m_port->close();
    m_far_open = false;
    m_out.clear();
}

void TtyCable::warn(std::string text)
{
    m_warnings.push_back(std::move(text));
}

// ---- time ----

Time TtyCable::clock() const
{
    return Time(steady_ns() - m_origin_ns) * 1000;
}

void TtyCable::catch_up()
{
    m_scheduler.advance_to(clock());
}

bool TtyCable::run(const std::function<bool()>& done, const volatile int* interrupted, std::optional<Time> limit)
{
    for (;;) {
        catch_up();
        if (m_pty && m_port->is_open()) {
            bool opened = far_end_opened_meanwhile();
            if (!m_far_open)
                look_at_far_end(opened);
        }
        if (done())
            return true;
        if (interrupted && *interrupted)
            return false;
        Time now = clock();
        if (limit && now >= *limit)
            return false;

        Time wake = now + longest_sleep;
        if (auto next = m_scheduler.next_time())
            wake = std::min(wake, *next);
        if (limit)
            wake = std::min(wake, *limit);
        // While nobody has a pty's other side open, the pty reports a
        // hang-up at every poll: it is looked at again after a while.
        bool watch_line = m_port->is_open() && m_far_open;
        if (m_port->is_open() && !m_far_open)
            wake = std::min(wake, now + far_end_look_interval);
        Time wait = std::max<Time>(wake - now, 0);

        // The fd is read only while the backlog is short: what the PC's
        // program writes meanwhile waits in the tty, which holds it back.
        bool room = m_from_pc.size() < backlog_low;
        pollfd watches[2];
        nfds_t count = 0;
        if (watch_line)
            watches[count++] = { m_port->fd(), short((room ? POLLIN : 0) | (m_fd_full ? POLLOUT : 0)), 0 };
        if (m_watch_fd >= 0 && m_port->is_open())
            watches[count++] = { m_watch_fd, POLLIN, 0 };
        int ready = wait_for(watches, count, wait);
        if (ready <= 0 || !watch_line)
            continue;
        catch_up();
        if (watches[0].revents & POLLOUT)
            flush_output();
        // Once the PC has closed its side there is nobody to hold back:
        // the rest is taken at once, and still goes on at the line's pace.
        if (watches[0].revents & (POLLHUP | POLLERR))
            read_input(Read::all);
        else if (watches[0].revents & POLLIN)
            read_input(Read::paced);
    }
}

void TtyCable::run_out()
{
    // The peer's remaining events are finite (a buffer to drain, a pause
    // to end); a day of its time is more than any of them takes.
    Time end = m_scheduler.now() + seconds(86400);
    while (auto next = m_scheduler.next_time()) {
        if (*next > end)
            break;
        m_scheduler.advance_to(*next);
    }
}

// ---- the far end ----

// Whether the pty's other side was opened since the last look (the
// events of opens while it was open anyway are of no interest).
bool TtyCable::far_end_opened_meanwhile()
{
    bool opened = false;
#ifdef __linux__
    if (m_watch_fd < 0)
        return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = ::read(m_watch_fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->mask & IN_OPEN)
                opened = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
#endif
    return opened;
}

void TtyCable::look_at_far_end(bool opened_meanwhile)
{
    pollfd watch { m_port->fd(), POLLIN, 0 };
    if (::poll(&watch, 1, 0) < 0)
        return;
    bool open_now = !(watch.revents & POLLHUP);
    if (!open_now && !opened_meanwhile)
        return;
    m_far_open = true;
    ++m_far_opens;
    ::tcgetattr(m_port->fd(), &m_far_in_use);
    // Opened and closed again since the last look: what it wrote, then
    // its close.
    if (!open_now)
        read_input(Read::all);
}

CharacterFormat TtyCable::pc_format() const
{
    if (!m_pty)
        return m_format;
    CharacterFormat format = format_of(m_far_in_use);
    return format.bit_time ? format : m_format;
}

// ---- from the PC ----

// Paced: one read of at most read_size while the backlog is short (a
// short read has emptied the fd, and poll() tells when there is more).
// All: on to the end of the input, once the PC has closed its side.
void TtyCable::read_input(Read how)
{
    // After the PC's close its side has its old settings again; what it
    // wrote before was written with those it had while it was open.
    if (m_pty && how == Read::paced)
        ::tcgetattr(m_port->fd(), &m_far_in_use);
    unsigned char buffer[read_size];
    for (;;) {
        if (how == Read::paced && m_from_pc.size() >= backlog_low)
            return;
        ssize_t got = ::read(m_port->fd(), buffer, sizeof buffer);
        if (got > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                uint8_t byte = buffer[i];
                if (m_pty) {
                    take_byte(byte, false);
                    continue;
                }
                TtyCharacter character {};
                if (!m_marks.take(byte, character))
                    continue;
                if (character.kind == TtyCharacter::Kind::line_break)
                    take_break();
                else
                    take_byte(character.data, character.kind == TtyCharacter::Kind::error);
            }
            deliver_next();
            if (how == Read::paced && size_t(got) < sizeof buffer)
                return;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        break;
    }
    // End of input: the pty's other side was closed (EIO), or the serial
    // device went away.
    m_far_open = false;
    ++m_far_closes;
    m_out.clear();
    if (m_pty) {
        termios after {};
        if (::tcgetattr(m_port->fd(), &after) == 0)
            m_settings_restored = same_settings(after, m_far_original);
    } else {
        warn(m_path + ": the device went away");
        m_port->close();
    }
}

void TtyCable::take_byte(uint8_t byte, bool bad)
{
    Frame frame;
    frame.data = byte;
    frame.format = pc_format();
    if (bad) {
        bool parity = frame.format.parity != CharacterFormat::parity_none;
        frame.bad_parity = parity;
        frame.bad_stop = !parity;
    }
    m_from_pc.push({ frame, false });
}

void TtyCable::take_break()
{
    FromPc item;
    item.frame.format = pc_format();
    item.line_break = true;
    m_from_pc.push(item);
}

// The next character of the backlog goes on the wire when the one before
// is done, unless the peer holds the PC. It reaches the peer when its last
// bit is done, and the next one begins then.
void TtyCable::deliver_next()
{
    if (!m_peer || m_arrival.valid() || !m_from_pc.may_begin())
        return;
    Time frame_time = m_from_pc.front().frame.format.frame_time();
    auto begun = m_from_pc.begin(m_scheduler.now(), frame_time);
    m_arrival = m_scheduler.at(begun.done, [this, item = begun.character] {
        m_arrival = {};
        if (item.line_break) {
            m_peer->pc_break(true);
            m_peer->pc_break(false);
        } else {
            ++m_bytes_from_pc;
            m_peer->frame_from_pc(item.frame);
        }
        deliver_next();
    });
}

// The PC's side stops sending once the peer's XOFF has reached it (where
// it honours XOFF) or its CS is inactive, and goes on at the XON or CS.
// Everything the PC's side has sent: taken by the peer, on the wire,
// waiting for it, and not yet read from the fd (whose bytes count as
// characters: a 0xFF that PARMRK doubles counts twice until it is read).
size_t TtyCable::sent_by_pc() const
{
    int unread = 0;
    if (::ioctl(m_port->fd(), FIONREAD, &unread) != 0)
        unread = 0;
    return m_bytes_from_pc + (m_arrival.valid() ? 1 : 0) + m_from_pc.size() + size_t(std::max(unread, 0));
}

void TtyCable::peer_flow(bool xoff_stands, bool cts)
{
    m_peer_xoff = xoff_stands;
    m_peer_cts = cts;
    bool was_held = m_from_pc.held();
    bool held = (m_honour_flow && m_peer_xoff) || !m_peer_cts;
    // What the PC's side sent after the hold was handed to it: all it had
    // sent by the release less all it had sent by then.
    if (held && !was_held)
        m_sent_at_hold = sent_by_pc();
    if (was_held && !held) {
        size_t sent = sent_by_pc();
        if (sent > m_sent_at_hold)
            m_most_after_hold = std::max(m_most_after_hold, sent - m_sent_at_hold);
    }
    m_from_pc.hold(held);
    deliver_next();
}

// ---- toward the PC ----

Time TtyCable::send_to_pc(const Frame& frame)
{
    Time start = std::max(m_scheduler.now(), m_line_free);
    Time done = start + frame.format.frame_time();
    m_line_free = done;
    ++m_pending_writes;
    m_scheduler.at(done, [this, frame] {
        --m_pending_writes;
        write_character(frame);
        bool flow = (frame.data == xoff || frame.data == xon) && !frame.bad_stop && !frame.bad_parity;
        if (flow)
            peer_flow(frame.data == xoff, m_peer_cts);
    });
    return done;
}

void TtyCable::write_character(const Frame& frame)
{
    if (!m_port->is_open() || !m_far_open) {
        ++m_dropped;
        return;
    }
    bool bad_parity = frame.bad_parity && frame.format.parity != CharacterFormat::parity_none;
    if (m_pty) {
        if (frame.bad_stop || bad_parity)
            ++m_not_carried;
        ::tcgetattr(m_port->fd(), &m_far_in_use);
        CharacterFormat pc = pc_format();
        if (!m_speed_warned && !frames_agree(pc, frame.format)) {
            m_speed_warned = true;
            warn("the PC's side is set to " + std::to_string(pc.bits_per_second()) + " bps " + std::to_string(pc.data_bits)
                + " data bits, the device sends at " + std::to_string(frame.format.bits_per_second()) + " bps "
                + std::to_string(frame.format.data_bits) + " data bits: a pty delivers the bytes all the same");
        }
        hand_over(char(frame.data));
        return;
    }
    if (!frame.bad_stop && !bad_parity) {
        hand_over(char(frame.data));
        return;
    }

    // A bad character on a serial device: what is before it goes out first,
    // then it goes out alone with the framing changed for it.
    int flags = ::fcntl(m_port->fd(), F_GETFL);
    ::fcntl(m_port->fd(), F_SETFL, flags & ~O_NONBLOCK);
    flush_output();
    termios bad = m_port->settings();
    if (frame.bad_stop) {
        // A space parity bit lands where the receiver expects the stop bit.
        // With parity on the line there is no bit to spare: the character
        // goes out with the wrong parity instead.
        if (frame.format.parity == CharacterFormat::parity_none) {
#ifdef CMSPAR
            bad.c_cflag = (bad.c_cflag & ~(PARODD)) | PARENB | CMSPAR;
#else
            ++m_not_carried;
#endif
        } else {
            bad.c_cflag ^= PARODD;
        }
    } else {
        bad.c_cflag ^= PARODD;
    }
    ::tcsetattr(m_port->fd(), TCSADRAIN, &bad);
    m_out.push_back(char(frame.data));
    flush_output();
    ::tcsetattr(m_port->fd(), TCSADRAIN, &m_port->settings());
    ::fcntl(m_port->fd(), F_SETFL, flags);
}

// A character that is done on the wire goes to the fd, alone or with the
// rest of its burst.
void TtyCable::hand_over(char byte)
{
    m_out.push_back(byte);
    if (m_burst > 1 && m_out.size() < m_burst) {
        if (!m_burst_timer.valid())
            m_burst_timer = m_scheduler.at(m_scheduler.now() + Time(m_burst) * m_format.frame_time(), [this] {
                m_burst_timer = {};
                flush_output();
            });
        return;
    }
    m_scheduler.cancel(m_burst_timer);
    m_burst_timer = {};
    flush_output();
}

void TtyCable::flush_output()
{
    while (!m_out.empty() && m_port->is_open()) {
        ssize_t written = ::write(m_port->fd(), m_out.data(), m_out.size());
        m_fd_full = written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (written > 0) {
            m_bytes_to_pc += size_t(written);
            m_out.erase(0, size_t(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        warn(m_path + ": write failed: " + std::strerror(errno));
        m_dropped += m_out.size();
        m_out.clear();
        return;
    }
}

void TtyCable::break_to_pc(Time duration)
{
    Time start = std::max(m_scheduler.now(), m_line_free);
    m_line_free = start + duration;
    if (m_pty) {
        ++m_not_carried;
        return;
    }
    ++m_pending_writes;
    m_scheduler.at(start, [this] {
        if (!m_port->is_open())
            return;
        int flags = ::fcntl(m_port->fd(), F_GETFL);
        ::fcntl(m_port->fd(), F_SETFL, flags & ~O_NONBLOCK);
        flush_output();
        ::tcdrain(m_port->fd());
        ::fcntl(m_port->fd(), F_SETFL, flags);
        (void)m_port->set_break(true);
    });
    m_scheduler.at(start + duration, [this] {
        --m_pending_writes;
        if (m_port->is_open())
            (void)m_port->set_break(false);
    });
}

void TtyCable::set_signals(const PeerSignals& signals)
{
    if (signals.cts != m_peer_cts)
        peer_flow(m_peer_xoff, signals.cts);
    if (m_pty || !m_port->is_open())
        return;
    // Wired as a null modem: the device's RTS is the PC's CS, its DTR the
    // PC's DSR.
    (void)m_port->set_outputs(signals.dsr, signals.cts);
}
