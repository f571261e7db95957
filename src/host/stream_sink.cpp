#include "host/stream_sink.h"

#include "host/blocking_calls.h"

#include <cerrno>
#include <unistd.h>

StreamSink::StreamSink(int fd, const std::string& charset, BlockingCalls* calls)
    : m_fd(fd)
    , m_codec(charset)
    , m_calls(calls)
{
}

void StreamSink::write(std::string_view bytes) { write_out(m_codec.convert(bytes)); }

void StreamSink::finish() { write_out(m_codec.finish()); }

void StreamSink::write_out(const std::string& bytes)
{
    if (bytes.empty() || m_failed)
        return;
    auto call = [&] {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t written = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (written < 0 && errno == EINTR && !BlockingCalls::given_up())
                continue;
            if (written <= 0) {
                m_failed = true;
                return;
            }
            done += size_t(written);
        }
    };
    if (m_calls)
        m_calls->run(call);
    else
        call();
}
