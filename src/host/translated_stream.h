// A standard stream of the program in the locale's language: what the
// program writes goes on a line at a time, each line's messages
// translated (translation.h). A line without its end yet goes on when the
// program waits for a key (a question) and at the end. Without a
// translation every byte goes on at once, as written.
#pragma once

#include "host/host_clock.h"
#include "host/translation.h"
#include "machine/attachments.h"

#include <string>
#include <vector>

class Pc98;

class TranslatedStream final : public ByteSink {
public:
    TranslatedStream(ByteSink& sink, const Translation& translation)
        : m_sink(sink)
        , m_translation(translation)
    {
    }
    void write(std::string_view bytes) override;
    // What waits of a line, translated as it stands.
    void flush();

private:
    std::string take_line();

    ByteSink& m_sink;
    const Translation& m_translation;
    std::string m_line;
};

// Flushes the streams whenever the program waits for a key: the question
// before it is shown whole.
class FlushAtKeyWait final : public HostSource {
public:
    FlushAtKeyWait(const Pc98& machine, std::vector<TranslatedStream*> streams)
        : m_machine(machine)
        , m_streams(std::move(streams))
    {
    }
    Watch watch(Time now) override;
    void service(short, Time) override { }

private:
    const Pc98& m_machine;
    std::vector<TranslatedStream*> m_streams;
};
