// The backup stream: stream files back to back, each opened by a fixed
// prefix and ended by the end byte 0x1A. Nothing else of the stream is
// looked at; both transfer loops apply this rule to every byte.
#pragma once

#include <cstdint>

constexpr uint8_t end_byte = 0x1A;

// The first stream file of a run opens with all 11 characters; every later
// one with the first 8 ("VORUN" and three spaces).
extern const char header_signature[12];
constexpr int16_t later_prefix_length = 8;

struct StreamPosition {
    int16_t files_done;   // end bytes handled in this run; the file count shown
    int16_t prefix_index; // next character of header_signature to compare
};

// Compares one byte of the stream, in stream order, and advances the
// position. False: the byte breaks the prefix and must be neither written
// nor sent. End bytes pass through here too, before close_stream_file.
bool check_stream_byte(StreamPosition* position, uint8_t byte);

// An end byte has been handled: the next byte opens a new stream file.
void close_stream_file(StreamPosition* position);
