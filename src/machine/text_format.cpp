#include "machine/text_format.h"

#include <cstring>

namespace {

// Where the text goes; every put checks the room left.
struct Output {
    char* next;
    char* end;

    bool fill(char c, size_t count)
    {
        if (count > size_t(end - next))
            return false;
        std::memset(next, c, count);
        next += count;
        return true;
    }
    bool copy(const char* text, size_t length)
    {
        if (length > size_t(end - next))
            return false;
        std::memcpy(next, text, length);
        next += length;
        return true;
    }
};

struct Spec {
    size_t width = 0;
    bool left = false;
    bool zeros = false;
};

// One field: an optional sign and `text`, padded to the width.
bool put_field(Output& out, const Spec& spec, bool minus, const char* text, size_t length)
{
    size_t used = length + (minus ? 1 : 0);
    size_t padding = spec.width > used ? spec.width - used : 0;
    if (!spec.left && !spec.zeros && !out.fill(' ', padding))
        return false;
    if (minus && !out.fill('-', 1))
        return false;
    if (spec.zeros && !spec.left && !out.fill('0', padding))
        return false;
    if (!out.copy(text, length))
        return false;
    return !spec.left || out.fill(' ', padding);
}

// The digits of `value` at the end of `end`'s buffer; returns where they start.
char* decimal_digits(unsigned long value, char* end)
{
    char* p = end;
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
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

}

int format_common(char* out_buffer, size_t size, const char* format, va_list arguments)
{
    Output out { out_buffer, out_buffer + size };
    const char* p = format;
    for (;;) {
        const char* literal = p;
        const char* percent = std::strchr(p, '%');
        p = percent ? percent : p + std::strlen(p);
        if (!out.copy(literal, size_t(p - literal)))
            return -1;
        if (!*p)
            break;
        ++p;
        Spec spec;
        for (;; ++p) {
            if (*p == '-')
                spec.left = true;
            else if (*p == '0')
                spec.zeros = true;
            else
                break;
        }
        for (; *p >= '0' && *p <= '9'; ++p) {
            spec.width = spec.width * 10 + size_t(*p - '0');
            if (spec.width > size)
                return -1;
        }
        bool is_long = *p == 'l';
        if (is_long)
            ++p;
        char buffer[24];
        char* end = buffer + sizeof buffer;
        switch (*p++) {
        case 'd':
        case 'i': {
            long value = is_long ? va_arg(arguments, long) : va_arg(arguments, int);
            unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
            char* start = decimal_digits(magnitude, end);
            if (!put_field(out, spec, value < 0, start, size_t(end - start)))
                return -1;
            break;
        }
        case 'u': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            char* start = decimal_digits(value, end);
            if (!put_field(out, spec, false, start, size_t(end - start)))
                return -1;
            break;
        }
        case 'x':
        case 'X': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            char* start = hex_digits(value, p[-1] == 'X', end);
            if (!put_field(out, spec, false, start, size_t(end - start)))
                return -1;
            break;
        }
        case 'c': {
            if (is_long || spec.zeros)
                return -1;
            char c = char(va_arg(arguments, int));
            if (!put_field(out, spec, false, &c, 1))
                return -1;
            break;
        }
        case 's': {
            if (is_long || spec.zeros)
                return -1;
            const char* text = va_arg(arguments, const char*);
            if (!text || !put_field(out, spec, false, text, std::strlen(text)))
                return -1;
            break;
        }
        case '%':
            if (spec.left || spec.zeros || spec.width || is_long || !out.fill('%', 1))
                return -1;
            break;
        default:
            return -1;
        }
    }
    return int(out.next - out_buffer);
}
