// The printf conversions that the program's texts use, formatted without
// the C library's stream machinery: the status line is rewritten for every
// byte of a transfer, and vsnprintf costs more than all else it does.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Formats `format` into `out` (room for `size` bytes, no terminator
// written) as vsnprintf would. Understands the flags '-' and '0', a field
// width, the length 'l' and the conversions d, i, u, x, X, c, s and %%.
// Returns the length, or -1 when the format needs anything else or the text
// does not fit: then nothing of `arguments` is to be taken as used.
int format_common(char* out, size_t size, const char* format, va_list arguments);

// The same, with `format` worked out once into its literal runs and its
// conversions and kept for the calls after (found by its address, and
// taken only while its bytes are still those worked out), so that a call
// is the conversions and the copies. The formats kept belong to the
// calling thread.
int format_kept(char* out, size_t size, const char* format, va_list arguments);

// What format_short looks at before any call (text_format.cpp keeps it):
// for each slot of the kept formats, the one that is of one count and
// whose text is built, with that count's place in the text.
namespace kept_text {

constexpr size_t slots = 16;
inline size_t slot_of(const char* format) { return (uintptr_t(format) * 0x9E3779B97F4A7C15u) >> (64 - 4); }
static_assert(slots == 1u << 4);

enum class Argument : uint8_t { signed_int, unsigned_int, signed_long, unsigned_long };
// The count's argument widened, a negative one far above 10^8.
inline unsigned long take_count(Argument argument, va_list arguments)
{
    switch (argument) {
    case Argument::signed_int:
        return (unsigned long)(long)va_arg(arguments, int);
    case Argument::unsigned_int:
        return va_arg(arguments, unsigned);
    case Argument::signed_long:
        return (unsigned long)va_arg(arguments, long);
    default:
        return va_arg(arguments, unsigned long);
    }
}

// "00" to "99": two places at a time.
inline constexpr struct DigitPairs {
    char text[200];
    constexpr DigitPairs()
        : text()
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = char('0' + i / 10);
            text[2 * i + 1] = char('0' + i % 10);
        }
    }
} digit_pairs;

struct OneCount {
    const char* format; // null: none in this slot
    const char* text;
    uint16_t length;
    Argument argument;
    uint8_t span; // the count's block: 10 counts, or 100 (its last two places)
    uint64_t block_start;
    char* last_place; // in the text
};
extern constinit thread_local OneCount one_counts[slots];

// The rest of format_short: `first` is the first count's value where it
// has been taken from `arguments` already.
std::string_view format_short_in_full(const char* format, va_list arguments, const unsigned long* first);

}

// The short way of format_kept alone, without a call: a format kept
// already, one of the program's constant texts, whose conversions are
// counts in fields of up to eight places (as the status line's). The text
// is the kept format's own, brought up to date from its last call (where
// every count is in the block it was in, only the last places change), so
// that nothing is copied: it stays valid until the next call with this
// format on this thread, and 16 bytes can be read from its start whatever
// its length. A view without data for anything else, and then
// `arguments` are to be taken from their start again (for format_kept).
inline std::string_view format_short(const char* format, va_list arguments)
{
    using namespace kept_text;
    OneCount& kept = one_counts[slot_of(format)];
    if (kept.format != format) [[unlikely]]
        return format_short_in_full(format, arguments, nullptr);
    unsigned long value = take_count(kept.argument, arguments);
    uint64_t offset = value - kept.block_start;
    if (offset >= kept.span) [[unlikely]]
        return format_short_in_full(format, arguments, &value);
    if (kept.span == 100)
        std::memcpy(kept.last_place - 1, digit_pairs.text + 2 * offset, 2);
    else
        *kept.last_place = char('0' + offset);
    return { kept.text, kept.length };
}
