#include "transfer/stream.h"

const char header_signature[12] = "VORUN   HED";

bool check_stream_byte(StreamPosition* position, uint8_t byte)
{
    bool in_prefix;
    if (position->files_done == 0)
        in_prefix = header_signature[position->prefix_index] != '\0';
    else
        in_prefix = position->prefix_index < later_prefix_length;
    if (!in_prefix)
        return true;

    // The index moves on whatever the outcome; a mismatch ends the run anyway.
    uint8_t expected = (uint8_t)header_signature[position->prefix_index];
    position->prefix_index++;
    return byte == expected;
}

void close_stream_file(StreamPosition* position)
{
    position->files_done++;
    position->prefix_index = 0;
}
