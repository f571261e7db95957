// A copy and a comparison of a few bytes without a call: the console's
// texts are a few bytes each, and a call of memcpy or memcmp costs more
// than the bytes it moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Copies `length` bytes: up to 16 in two overlapping moves of fixed size
// (which the compiler makes a register each), more through memcpy.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, size_t length)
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

// Whether the first and the last word of `length` bytes (from one to two
// words) are the same at `a` and at `b`.
template<typename Word>
bool same_ends(const char* a, const char* b, size_t length)
{
    Word a_first, b_first, a_last, b_last;
    std::memcpy(&a_first, a, sizeof(Word));
    std::memcpy(&b_first, b, sizeof(Word));
    std::memcpy(&a_last, a + length - sizeof(Word), sizeof(Word));
    std::memcpy(&b_last, b + length - sizeof(Word), sizeof(Word));
    return ((a_first ^ b_first) | (a_last ^ b_last)) == 0;
}

// Whether the `length` bytes at `a` and at `b` are the same, in the same
// overlapping loads as copy_short.
[[gnu::always_inline]] inline bool same_short(const char* a, const char* b, size_t length)
{
    if (length >= 8)
        return length > 16 ? std::memcmp(a, b, length) == 0 : same_ends<uint64_t>(a, b, length);
    if (length >= 4)
        return same_ends<uint32_t>(a, b, length);
    return length == 0 || (a[0] == b[0] && a[length / 2] == b[length / 2] && a[length - 1] == b[length - 1]);
}
