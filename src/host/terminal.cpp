#include "host/terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool lead_byte(uint8_t byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

}

// ---- the line on the screen ----

bool ScreenLine::put(uint8_t byte)
{
    if (m_lead >= 0) {
        char pair[2] = { char(m_lead), char(byte) };
        m_lead = -1;
        place(pair, 2);
        return false;
    }
    switch (byte) {
    case '\r':
        m_cursor = 0;
        return false;
    case '\n':
        clear();
        return true;
    default:
        break;
    }
    if (lead_byte(byte)) {
        m_lead = byte;
        return false;
    }
    char single = char(byte);
    place(&single, 1);
    return false;
}

void ScreenLine::clear()
{
    m_cells.clear();
    m_cursor = 0;
    m_lead = -1;
}

// Writing over one half of a double-byte character leaves a blank in its
// other half.
void ScreenLine::place(const char* bytes, size_t count)
{
    size_t start = m_cursor;
    size_t end = start + count;
    if (m_cells.size() < end)
        m_cells.resize(end, Cell { ' ', Kind::single });
    if (m_cells[start].kind == Kind::trail && start > 0)
        m_cells[start - 1] = Cell { ' ', Kind::single };
    if (end < m_cells.size() && m_cells[end].kind == Kind::trail)
        m_cells[end] = Cell { ' ', Kind::single };
    for (size_t i = 0; i < count; ++i) {
        Kind kind = count == 1 ? Kind::single : (i == 0 ? Kind::lead : Kind::trail);
        m_cells[start + i] = Cell { bytes[i], kind };
    }
    m_cursor = end;
}

std::string ScreenLine::cells(size_t end) const
{
    std::string bytes;
    bytes.reserve(end);
    for (size_t i = 0; i < end && i < m_cells.size(); ++i)
        bytes += m_cells[i].byte;
    return bytes;
}

std::string ScreenLine::text() const { return cells(m_cells.size()); }
std::string ScreenLine::before_cursor() const { return cells(m_cursor); }

// ---- the terminal ----

Terminal::Terminal(int fd, const std::string& charset)
    : m_fd(fd)
    , m_stream_codec(charset)
    , m_line_codec(charset)
{
}

Terminal::~Terminal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int Terminal::open_controlling()
{
    return ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

bool Terminal::is_same_terminal(int fd) const
{
    struct stat mine {};
    struct stat other {};
    if (m_fd < 0 || !::isatty(fd) || ::fstat(m_fd, &mine) != 0 || ::fstat(fd, &other) != 0)
        return false;
    if (S_ISCHR(other.st_mode) && mine.st_rdev == other.st_rdev)
        return true;
    // /dev/tty has a device number of its own, not the terminal's behind
    // it: two descriptors of a session's controlling terminal are the one
    // terminal.
    pid_t session = ::tcgetsid(m_fd);
    return session != -1 && ::tcgetsid(fd) == session;
}

void Terminal::console(std::string_view bytes, Time now)
{
    if (m_fd < 0)
        return;
    for (char byte : bytes) {
        // A finished line stays on the screen as it was last written.
        if (byte == '\n' && m_dirty) {
            push("\r" + m_line_codec.convert(shown(m_line.text())));
            ++m_redraws;
        }
        if (m_line.put(uint8_t(byte))) {
            push("\n");
            m_dirty = false;
        } else {
            m_dirty = true;
        }
    }
    maybe_draw(now);
    write_some();
}

void Terminal::stream(std::string_view bytes, Time now)
{
    if (m_fd < 0)
        return;
    if (m_dirty)
        draw(now);
    push(m_stream_codec.convert(bytes));
    for (char byte : bytes)
        m_line.put(uint8_t(byte));
    write_some();
}

// The line as it stands: from its start, then again up to the cursor, so
// that the cursor is where the program left it. Only carriage returns
// and the text itself: nothing the PC-9801's screen would not do.
void Terminal::draw(Time now)
{
    std::string drawn = "\r" + m_line_codec.convert(shown(m_line.text()));
    std::string before = m_line.before_cursor();
    if (before.size() != m_line.text().size())
        drawn += "\r" + m_line_codec.convert(shown(before));
    push(drawn);
    m_dirty = false;
    m_last_draw = now;
    ++m_redraws;
}

// Only when the terminal has taken everything before: a slow terminal gets
// the newest state of the line, never a queue of stale ones.
void Terminal::maybe_draw(Time now)
{
    if (!m_held && m_dirty && m_out_done == m_out.size() && now - m_last_draw >= redraw_interval)
        draw(now);
}

void Terminal::push(const std::string& converted)
{
    if (m_out_done == m_out.size()) {
        m_out.clear();
        m_out_done = 0;
    }
    m_out += converted;
}

void Terminal::write_some()
{
    while (!m_held && m_fd >= 0 && m_out_done < m_out.size()) {
        ssize_t written = ::write(m_fd, m_out.data() + m_out_done, m_out.size() - m_out_done);
        if (written > 0) {
            m_out_done += size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The terminal is gone (hung up): nothing more can be shown.
        m_out.clear();
        m_out_done = 0;
        m_dirty = false;
        ::close(m_fd);
        m_fd = -1;
    }
}

HostSource::Watch Terminal::watch(Time)
{
    Watch watch;
    if (m_fd < 0 || m_held)
        return watch;
    if (m_out_done < m_out.size()) {
        watch.fd = m_fd;
        watch.events = POLLOUT;
    } else if (m_dirty) {
        watch.deadline = m_last_draw + redraw_interval;
    }
    return watch;
}

void Terminal::service(short, Time now)
{
    write_some();
    maybe_draw(now);
    write_some();
}

void Terminal::finish(Time limit)
{
    m_held = false;
    if (m_fd < 0)
        return;
    if (m_dirty)
        draw(m_last_draw + redraw_interval);
    std::string rest = m_stream_codec.finish();
    if (!rest.empty())
        push(rest);
    flush(limit);
}

void Terminal::flush(Time limit)
{
    if (m_dirty)
        draw(m_last_draw + redraw_interval);
    Time left = limit;
    while (!m_held && m_fd >= 0 && m_out_done < m_out.size() && left > 0) {
        write_some();
        if (m_fd < 0 || m_out_done == m_out.size())
            break;
        pollfd fd { m_fd, POLLOUT, 0 };
        ::poll(&fd, 1, 100);
        left -= milliseconds(100);
    }
}
