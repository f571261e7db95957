// A copy of a few bytes without a call: the console's texts are a few
// bytes each, and a call of memcpy costs more than the bytes it moves.
#pragma once

#include <cstddef>
#include <cstring>

// Copies `length` bytes: up to 16 in two overlapping moves of fixed size
// (which the compiler makes a register each), more through memcpy.
inline void copy_short(char* to, const char* from, size_t length)
{
    if (length >= 8) {
        if (length > 16) {
            std::memcpy(to, from, length);
            return;
        }
        std::memcpy(to, from, 8);
        std::memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + length - 4, from + length - 4, 4);
    } else if (length != 0) {
        // One to three bytes: the first, the middle and the last.
        to[0] = from[0];
        to[length / 2] = from[length / 2];
        to[length - 1] = from[length - 1];
    }
}
