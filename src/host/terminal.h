// The controlling terminal as the PC-9801's screen: console writes go
// there, never to redirected output, and standard output and standard
// error join them in order when they are the same terminal. Writing never
// blocks the machine: the terminal's descriptor is non-blocking, and the
// status line (the line console writes keep rewriting from its start) is
// drawn at most about 30 times a second, always as it stands now, so a
// slow terminal sees fewer rewrites and the line is never held up.
#pragma once

#include "host/host_clock.h"
#include "host/text_codec.h"
#include "host/translation.h"

#include <string>
#include <string_view>
#include <vector>

// The line the cursor is on, as the screen shows it: Shift-JIS bytes, one
// cell a byte (a double-byte character takes two), "\r" back to column 1
// without erasing.
class ScreenLine {
public:
    // Returns true for a line feed: the line is done and a new one begins.
    bool put(uint8_t byte);
    void clear();
    // The line's bytes, and those before the cursor.
    std::string text() const;
    std::string before_cursor() const;
    bool empty() const { return m_cells.empty(); }

private:
    enum class Kind : uint8_t { single, lead, trail };
    struct Cell {
        char byte;
        Kind kind;
    };
    void place(const char* bytes, size_t count);
    std::string cells(size_t end) const;

    std::vector<Cell> m_cells;
    size_t m_cursor = 0;
    int m_lead = -1; // a lead byte waiting for its second byte
};

class Terminal final : public HostSource {
public:
    static constexpr Time redraw_interval = milliseconds(33);

    // `fd`: the terminal, non-blocking, owned; -1: there is none and the
    // console's text goes nowhere.
    Terminal(int fd, const std::string& charset);
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The controlling terminal, opened for writing without blocking; -1
    // when the process has none.
    static int open_controlling();
    int fd() const { return m_fd; }
    // Whether `fd` is this same terminal.
    bool is_same_terminal(int fd) const;

    // Console writes.
    void console(std::string_view bytes, Time now);
    // Standard output or error that goes to this terminal: every byte is
    // shown, after the console's latest state.
    void stream(std::string_view bytes, Time now);

    // What the user typed, shown as typed (TextCodec::keep_as_typed).
    void keep_as_typed(const std::vector<std::string>& texts)
    {
        m_stream_codec.keep_as_typed(texts);
        m_line_codec.keep_as_typed(texts);
    }

    // The status line's pieces in the locale's language; null: as written.
    // The translation outlives the terminal.
    void translate_status_line(const Translation* translation) { m_translation = translation; }

    // The screen was written by someone else (the shell, while the job
    // was stopped): the status line is drawn again.
    void touch()
    {
        if (!m_line.empty())
            m_dirty = true;
    }

    // A job in the background draws nothing; what it would draw waits
    // until the hold ends (the foreground) or the end.
    void hold(bool held)
    {
        m_held = held;
        if (!held) {
            touch();
            write_some();
        }
    }

    Watch watch(Time now) override;
    void service(short revents, Time now) override;
    // Shows everything still waiting, blocking up to `limit`.
    void flush(Time limit);
    // At the end: also what is left of a cut character.
    void finish(Time limit = seconds(10));

    // Times the status line was drawn (for tests and figures).
    uint64_t redraws() const { return m_redraws; }

private:
    void draw(Time now);
    std::string shown(const std::string& line) const { return m_translation ? m_translation->status_line(line) : line; }
    void maybe_draw(Time now);
    void push(const std::string& converted);
    void write_some();

    int m_fd;
    TextCodec m_stream_codec;
    TextCodec m_line_codec;
    ScreenLine m_line;
    bool m_dirty = false;      // console writes since the line was last drawn
    Time m_last_draw = -redraw_interval;
    std::string m_out;         // converted bytes not yet written
    size_t m_out_done = 0;
    uint64_t m_redraws = 0;
    bool m_held = false;
    const Translation* m_translation = nullptr;
};

// Console writes as a ByteSink, with the time from the clock.
class ConsoleSink final : public ByteSink {
public:
    ConsoleSink(Terminal& terminal, const HostClock& clock)
        : m_terminal(terminal)
        , m_clock(clock)
    {
    }
    void write(std::string_view bytes) override { m_terminal.console(bytes, m_clock.reading()); }

private:
    Terminal& m_terminal;
    const HostClock& m_clock;
};

// A standard stream that is the terminal.
class TerminalStreamSink final : public ByteSink {
public:
    TerminalStreamSink(Terminal& terminal, const HostClock& clock)
        : m_terminal(terminal)
        , m_clock(clock)
    {
    }
    void write(std::string_view bytes) override { m_terminal.stream(bytes, m_clock.reading()); }

private:
    Terminal& m_terminal;
    const HostClock& m_clock;
};
