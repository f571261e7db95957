#include "machine/text_format.h"

#include "machine/short_copy.h"

#include <cstdint>
#include <cstring>

namespace {

// "00" to "99": two digits a division.
constexpr struct DigitPairs {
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

// The digits of `value` at the end of `end`'s buffer; returns where they
// start. Counts and times fit 32 bits: their divisions are the cheaper ones.
template<typename Unsigned>
char* digits_of(Unsigned value, char* end)
{
    char* p = end;
    while (value >= 100) {
        const char* pair = digit_pairs.text + 2 * (value % 100);
        value /= 100;
        p -= 2;
        std::memcpy(p, pair, 2);
    }
    if (value >= 10) {
        p -= 2;
        std::memcpy(p, digit_pairs.text + 2 * value, 2);
    } else {
        *--p = char('0' + value);
    }
    return p;
}

char* decimal_digits(unsigned long value, char* end)
{
    return value <= 0xFFFFFFFFul ? digits_of(uint32_t(value), end) : digits_of(value, end);
}

char* hex_digits(unsigned long value, bool upper, char* end)
{
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = set[value & 15];
        value >>= 4;
    } while (value != 0);
    return p;
}

char* fill(char* next, char c, size_t count)
{
    for (; count != 0; --count)
        *next++ = c;
    return next;
}

}

// One pass over the format. Every conversion ends as a field (its text, a
// sign for a negative number, padding to the width) put by the same few
// lines: the program's formats are short, and a call or a copy routine
// costs more here than the bytes it moves.
int format_common(char* out, size_t size, const char* format, va_list arguments)
{
    char* next = out;
    char* const end = out + size;
    const char* p = format;
    for (;;) {
        char c = *p++;
        if (c != '%') {
            if (c == '\0')
                return int(next - out);
            if (next == end)
                return -1;
            *next++ = c;
            continue;
        }
        bool left = false;
        bool zeros = false;
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zeros = true;
            else
                break;
        }
        size_t width = 0;
        for (; unsigned(*p - '0') <= 9; ++p) {
            width = width * 10 + size_t(*p - '0');
            if (width > size)
                return -1;
        }
        bool is_long = *p == 'l';
        p += is_long;

        // The field's text: a number's digits end at the buffer's end.
        char buffer[24];
        char* const digits_end = buffer + sizeof buffer;
        const char* text;
        size_t length;
        bool minus = false;
        switch (*p++) {
        case 'd':
        case 'i': {
            long value = is_long ? va_arg(arguments, long) : va_arg(arguments, int);
            minus = value < 0;
            char* digits = decimal_digits(minus ? 0ul - (unsigned long)value : (unsigned long)value, digits_end);
            text = digits;
            length = size_t(digits_end - digits);
            break;
        }
        case 'u': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            char* digits = decimal_digits(value, digits_end);
            text = digits;
            length = size_t(digits_end - digits);
            break;
        }
        case 'x':
        case 'X': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            char* digits = hex_digits(value, p[-1] == 'X', digits_end);
            text = digits;
            length = size_t(digits_end - digits);
            break;
        }
        case 'c':
            if (is_long || zeros)
                return -1;
            buffer[0] = char(va_arg(arguments, int));
            text = buffer;
            length = 1;
            break;
        case 's':
            if (is_long || zeros)
                return -1;
            text = va_arg(arguments, const char*);
            if (!text)
                return -1;
            length = std::strlen(text);
            break;
        case '%':
            if (left || zeros || width || is_long || next == end)
                return -1;
            *next++ = '%';
            continue;
        default:
            return -1;
        }

        size_t used = length + (minus ? 1 : 0);
        size_t padding = width > used ? width - used : 0;
        if (used + padding > size_t(end - next))
            return -1;
        if (!left && !zeros)
            next = fill(next, ' ', padding);
        if (minus)
            *next++ = '-';
        if (zeros && !left)
            next = fill(next, '0', padding);
        copy_short(next, text, length);
        next += length;
        if (left)
            next = fill(next, ' ', padding);
    }
}
