// A standard stream that is not the terminal (a file, a pipe): the
// program's text in the host's character set, written through
// BlockingCalls so that a slow reader does not hold up the line.
#pragma once

#include "machine/attachments.h"
#include "host/text_codec.h"

class BlockingCalls;

class StreamSink final : public ByteSink {
public:
    StreamSink(int fd, const std::string& charset, BlockingCalls* calls);
    void write(std::string_view bytes) override;
    // Writes a character left incomplete at the end.
    void finish();
    void keep_as_typed(const std::vector<std::string>& texts) { m_codec.keep_as_typed(texts); }

private:
    void write_out(const std::string& bytes);

    int m_fd;
    TextCodec m_codec;
    BlockingCalls* m_calls;
    bool m_failed = false; // the reader went away: nothing more is written
};
