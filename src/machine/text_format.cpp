#include "machine/text_format.h"

#include <cstring>

namespace {

class Output {
public:
    Output(char* out, size_t size)
        : m_out(out)
        , m_size(size)
    {
    }
    bool put(char c, size_t count = 1)
    {
        if (count > m_size - m_length)
            return false;
        std::memset(m_out + m_length, c, count);
        m_length += count;
        return true;
    }
    bool put(const char* text, size_t length)
    {
        if (length > m_size - m_length)
            return false;
        std::memcpy(m_out + m_length, text, length);
        m_length += length;
        return true;
    }
    size_t length() const { return m_length; }

private:
    char* m_out;
    size_t m_size;
    size_t m_length = 0;
};

// One field: `sign` and `digits` (or any text), padded to `width`.
bool put_field(Output& out, const char* sign, const char* text, size_t length, size_t width, bool left, bool zeros)
{
    size_t sign_length = std::strlen(sign);
    size_t padding = width > sign_length + length ? width - sign_length - length : 0;
    if (left)
        return out.put(sign, sign_length) && out.put(text, length) && out.put(' ', padding);
    if (zeros)
        return out.put(sign, sign_length) && out.put('0', padding) && out.put(text, length);
    return out.put(' ', padding) && out.put(sign, sign_length) && out.put(text, length);
}

// The digits of `value` in `base`, at the end of `buffer`; returns where they start.
char* digits_of(unsigned long value, unsigned base, bool upper, char* end)
{
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = set[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

}

int format_common(char* out_buffer, size_t size, const char* format, va_list arguments)
{
    Output out(out_buffer, size);
    for (const char* p = format; *p;) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            size_t length = next ? size_t(next - p) : std::strlen(p);
            if (!out.put(p, length))
                return -1;
            p += length;
            continue;
        }
        ++p;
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
        for (; *p >= '0' && *p <= '9'; ++p) {
            width = width * 10 + size_t(*p - '0');
            if (width > size)
                return -1;
        }
        bool is_long = false;
        if (*p == 'l') {
            is_long = true;
            ++p;
        }
        char buffer[24];
        char* end = buffer + sizeof buffer;
        switch (char conversion = *p++) {
        case 'd':
        case 'i': {
            long value = is_long ? va_arg(arguments, long) : va_arg(arguments, int);
            unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
            char* start = digits_of(magnitude, 10, false, end);
            if (!put_field(out, value < 0 ? "-" : "", start, size_t(end - start), width, left, zeros && !left))
                return -1;
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            char* start = digits_of(value, conversion == 'u' ? 10 : 16, conversion == 'X', end);
            if (!put_field(out, "", start, size_t(end - start), width, left, zeros && !left))
                return -1;
            break;
        }
        case 'c': {
            if (is_long || zeros)
                return -1;
            char c = char(va_arg(arguments, int));
            if (!put_field(out, "", &c, 1, width, left, false))
                return -1;
            break;
        }
        case 's': {
            if (is_long || zeros)
                return -1;
            const char* text = va_arg(arguments, const char*);
            if (!text)
                return -1;
            if (!put_field(out, "", text, std::strlen(text), width, left, false))
                return -1;
            break;
        }
        case '%':
            if (left || zeros || width || is_long || !out.put('%'))
                return -1;
            break;
        default:
            return -1;
        }
    }
    return int(out.length());
}
