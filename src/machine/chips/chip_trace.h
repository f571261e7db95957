// A chip's own trace, for a reader who follows what the program made of a
// chip: one line at each change of its set-up (a mode, a command, a
// control word, a count, a mask, an end of interrupt), in the chip's own
// terms. It is off until a sink is given, and then costs one test where
// the chip would write a line; the machine's bus trace (Pc98::set_trace)
// records every access beside it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

class ChipTrace {
public:
    // `chip` is the chip's name ("8251A"), `line` what it did.
    using Sink = std::function<void(const char* chip, const std::string& line)>;

    explicit ChipTrace(const char* chip)
        : m_chip(chip)
    {
    }
    void set_sink(Sink sink) { m_sink = std::move(sink); }
    bool on() const { return bool(m_sink); }

    // A line, printf-style; nothing while the trace is off.
    [[gnu::format(printf, 2, 3)]] void operator()(const char* format, ...) const
    {
        if (!m_sink)
            return;
        char line[160];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        m_sink(m_chip, line);
    }

private:
    const char* m_chip;
    Sink m_sink;
};
