#include "machine/text_format.h"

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

// The digits of `value` at the end of `end`'s buffer; returns where they start.
char* decimal_digits(unsigned long value, char* end)
{
    char* p = end;
    while (value >= 100) {
        const char* pair = digit_pairs.text + 2 * (value % 100);
        value /= 100;
        *--p = pair[1];
        *--p = pair[0];
    }
    if (value >= 10) {
        *--p = digit_pairs.text[2 * value + 1];
        *--p = digit_pairs.text[2 * value];
    } else {
        *--p = char('0' + value);
    }
    return p;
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

// A conversion's flags and width (%-8s, %05ld).
struct Conversion {
    size_t width = 0;
    bool left = false;
    bool zeros = false;
};

char* fill(char* next, char c, size_t count)
{
    for (; count != 0; --count)
        *next++ = c;
    return next;
}

// One field: an optional sign and `text`, padded to the width. Returns
// where the output goes on, or nullptr when the field does not fit.
char* put_field(char* next, char* end, const Conversion& conversion, bool minus, const char* text, size_t length)
{
    size_t used = length + (minus ? 1 : 0);
    size_t padding = conversion.width > used ? conversion.width - used : 0;
    if (used + padding > size_t(end - next))
        return nullptr;
    if (!conversion.left && !conversion.zeros)
        next = fill(next, ' ', padding);
    if (minus)
        *next++ = '-';
    if (conversion.zeros && !conversion.left)
        next = fill(next, '0', padding);
    for (size_t i = 0; i < length; ++i)
        *next++ = text[i];
    if (conversion.left)
        next = fill(next, ' ', padding);
    return next;
}

// A number's field: its digits end at `digits_end` in a buffer that begins
// at `room`. Sign and padding go in front of them in the buffer where it has
// the room, and the whole field is copied once; else as put_field puts it.
char* put_number(char* next, char* end, const Conversion& conversion, bool minus, char* room, char* digits, char* digits_end)
{
    size_t sign = minus ? 1 : 0;
    if (conversion.left || conversion.width + sign > size_t(digits - room))
        return put_field(next, end, conversion, minus, digits, size_t(digits_end - digits));
    char* start = digits;
    if (conversion.zeros)
        while (size_t(digits_end - start) + sign < conversion.width)
            *--start = '0';
    if (minus)
        *--start = '-';
    while (size_t(digits_end - start) < conversion.width)
        *--start = ' ';
    size_t length = size_t(digits_end - start);
    if (length > size_t(end - next))
        return nullptr;
    std::memcpy(next, start, length);
    return next + length;
}

}

// One pass over the format, literal text a byte at a time: the program's
// formats are short, and their literal runs shorter still.
int format_common(char* out, size_t size, const char* format, va_list arguments)
{
    char* next = out;
    char* const end = out + size;
    const char* p = format;
    for (;;) {
        char c;
        while ((c = *p) != '%' && c != '\0') {
            if (next == end)
                return -1;
            *next++ = c;
            ++p;
        }
        if (c == '\0')
            break;
        ++p;
        Conversion conversion;
        for (;; ++p) {
            if (*p == '-')
                conversion.left = true;
            else if (*p == '0')
                conversion.zeros = true;
            else
                break;
        }
        for (; *p >= '0' && *p <= '9'; ++p) {
            conversion.width = conversion.width * 10 + size_t(*p - '0');
            if (conversion.width > size)
                return -1;
        }
        bool is_long = *p == 'l';
        if (is_long)
            ++p;
        // A number's digits, with room for its sign and padding in front.
        char buffer[64];
        char* digits_end = buffer + sizeof buffer;
        switch (*p++) {
        case 'd':
        case 'i': {
            long value = is_long ? va_arg(arguments, long) : va_arg(arguments, int);
            unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
            char* start = decimal_digits(magnitude, digits_end);
            if (!(next = put_number(next, end, conversion, value < 0, buffer, start, digits_end)))
                return -1;
            break;
        }
        case 'u': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            char* start = decimal_digits(value, digits_end);
            if (!(next = put_number(next, end, conversion, false, buffer, start, digits_end)))
                return -1;
            break;
        }
        case 'x':
        case 'X': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            char* start = hex_digits(value, p[-1] == 'X', digits_end);
            if (!(next = put_number(next, end, conversion, false, buffer, start, digits_end)))
                return -1;
            break;
        }
        case 'c': {
            if (is_long || conversion.zeros)
                return -1;
            char value = char(va_arg(arguments, int));
            if (!(next = put_field(next, end, conversion, false, &value, 1)))
                return -1;
            break;
        }
        case 's': {
            if (is_long || conversion.zeros)
                return -1;
            const char* text = va_arg(arguments, const char*);
            if (!text)
                return -1;
            size_t length = 0;
            while (text[length] != '\0')
                ++length;
            if (!(next = put_field(next, end, conversion, false, text, length)))
                return -1;
            break;
        }
        case '%':
            if (conversion.left || conversion.zeros || conversion.width || is_long || next == end)
                return -1;
            *next++ = '%';
            break;
        default:
            return -1;
        }
    }
    return int(next - out);
}
