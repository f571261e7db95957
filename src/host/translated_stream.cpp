#include "host/translated_stream.h"

#include "machine/pc98.h"

void TranslatedStream::write(std::string_view bytes)
{
    if (!m_translation.active()) {
        m_sink.write(bytes);
        return;
    }
    for (size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
        std::string line = take_line();
        line += bytes.substr(0, end);
        m_sink.write(m_translation.line(line) + "\n");
    }
    m_line += bytes;
}

void TranslatedStream::flush()
{
    if (!m_line.empty())
        m_sink.write(m_translation.line(take_line()));
}

// Taken before the sink is written: a write that waits serves the host's
// sources, and one of them may flush this stream meanwhile.
std::string TranslatedStream::take_line()
{
    std::string line;
    line.swap(m_line);
    return line;
}

HostSource::Watch FlushAtKeyWait::watch(Time)
{
    if (m_machine.waiting_for_key()) {
        for (TranslatedStream* stream : m_streams)
            stream->flush();
    }
    return {};
}
