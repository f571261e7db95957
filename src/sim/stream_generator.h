// Seeded backup streams for the simulated device and the tests: stream
// files that open with the device's prefix, end with 0x1A, and carry bodies
// of any byte that the line can carry as data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t stream_file_end = 0x1A;
constexpr char stream_signature[] = "VORUN   HED";
constexpr size_t stream_signature_length = 11;
constexpr size_t stream_later_prefix_length = 8;

// What a stream file may hold after its prefix: anything but the end byte,
// and XON and XOFF, which the PC's driver takes as flow control.
bool is_stream_body_byte(uint8_t byte);

// The prefix of the stream file at `index` (0: the first of the stream).
size_t stream_prefix_length(size_t index);

// n stream files, `sizes[i]` bytes each, end byte included (at least the
// prefix and the end byte). The first opens with all of the signature, later
// ones with its first 8 characters and three other body bytes. Each body
// with room for two holds 0x00 and 0xFF at places drawn from the seed.
std::vector<std::string> generate_stream_files(uint32_t seed, const std::vector<size_t>& sizes);

// The files back to back, as the device sends them.
std::string join_stream(const std::vector<std::string>& files);
