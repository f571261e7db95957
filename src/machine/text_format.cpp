#include "machine/text_format.h"

#include "machine/short_copy.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if __has_include(<link.h>)
#include <link.h>
#endif

namespace {

using kept_text::digit_pairs;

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

// The eight decimal places of `value` (below 10^8), the first in the
// lowest byte, each 0 to 9: the number split into two halves of four
// places, each half into two pairs, each pair into two digits, every lane
// of one step in the same multiplication (x * 10486 >> 20 is x / 100 below
// 10^4, y * 103 >> 10 is y / 10 below 100).
uint64_t eight_places(uint32_t value)
{
    uint64_t halves = (value / 10000) | (uint64_t(value % 10000) << 32);
    uint64_t high_pairs = ((halves * 10486) >> 20) & 0x0000007F0000007Fu;
    uint64_t pairs = high_pairs | ((halves - high_pairs * 100) << 16);
    uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Fu;
    return tens | ((pairs - tens * 10) << 8);
}

// A number below 10^8 in a field of at most eight places, aligned right
// with blanks or zeros, in the low `length` bytes of `text`: the eight
// places in one word, the zeros before the first significant digit made
// blanks, as many of the last bytes as the field or the number takes.
struct ShortField {
    uint64_t text;
    size_t length;
};

inline ShortField short_field(uint32_t value, size_t width, bool zeros)
{
    uint64_t places = eight_places(value);
    // Zeros ahead of the first significant digit; the last place always shows.
    int leading = std::min(std::countr_zero(places) / 8, 7);
    size_t length = std::max(width, size_t(8 - leading));
    uint64_t text = places + 0x3030303030303030u;
    if (!zeros)
        text -= 0x1010101010101010u & ((uint64_t(1) << (8 * leading)) - 1); // '0' - ' '
    return { text >> 8 * (8 - length), length };
}

// Stores eight bytes at `next`.
inline char* put_short_number(char* next, uint32_t value, size_t width, bool zeros)
{
    ShortField field = short_field(value, width, zeros);
    std::memcpy(next, &field.text, 8);
    return next + field.length;
}

constexpr uint8_t flag_left = 1;
constexpr uint8_t flag_zeros = 2;
constexpr uint8_t flag_long = 4;

// A field put by the same few lines whatever its conversion: its text, a
// sign for a negative number, padding to the width. Null when it does not
// fit before `end`.
char* put_field(char* next, char* end, const char* text, size_t length, bool minus, size_t width, uint8_t flags)
{
    bool left = flags & flag_left;
    bool zeros = flags & flag_zeros;
    size_t used = length + (minus ? 1 : 0);
    size_t padding = width > used ? width - used : 0;
    if (used + padding > size_t(end - next))
        return nullptr;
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
    return next;
}

[[gnu::noinline]] char* put_long_decimal(char* next, char* end, unsigned long magnitude, bool minus, size_t width, uint8_t flags)
{
    char buffer[24];
    char* const digits_end = buffer + sizeof buffer;
    char* digits = decimal_digits(magnitude, digits_end);
    return put_field(next, end, digits, size_t(digits_end - digits), minus, width, flags);
}

// A decimal number's field: a count of up to eight places takes the short
// way, anything else (out of line) the same few lines as every other field.
[[gnu::always_inline]] inline char* put_decimal(char* next, char* end, unsigned long magnitude, bool minus, size_t width, uint8_t flags)
{
    if (std::endian::native == std::endian::little && magnitude < 100000000 && !minus && width <= 8
        && !(flags & flag_left) && end - next >= 8) [[likely]]
        return put_short_number(next, uint32_t(magnitude), width, flags & flag_zeros);
    return put_long_decimal(next, end, magnitude, minus, width, flags);
}

// A format worked out: steps of a literal run of the format's own bytes
// and one conversion each, then a last literal run.
class FormatPlan {
public:
    // False when the format needs anything format_common leaves to the C
    // library, or more steps than a plan holds.
    bool work_out(const char* format);
    // Formats as format_common; `format` holds the bytes worked out.
    [[gnu::noinline]] int apply(char* out, size_t size, const char* format, va_list arguments) const;
    // Whether apply_short takes this format (never where work_out failed).
    bool short_fits() const { return m_short && m_short_room <= sizeof m_text; }
    // The same as apply for a format of decimal fields of up to eight
    // places and literal runs of up to 16 bytes, into the plan's own text:
    // where every count is in the block it was in at the last call, only
    // its last places are put; from the first that is not, the rest is put
    // anew, each run as 16 bytes (of `padded`, the format's bytes with 16
    // to spare) and each field as 8, which the room that short_fits asks
    // for takes without a look. A view without data where a count is
    // negative or too large for the short way. `first`: the first count's
    // value where format_short has taken it from `arguments` already.
    std::string_view apply_short(const char* padded, va_list arguments, const unsigned long* first);
    // What format_short looks at for `format` planned so: the text where
    // apply_short has built it for a format of one count, else none.
    kept_text::OneCount one_count(const char* format);

private:
    bool steps_of(const char* format);
    struct Step;
    static kept_text::Argument argument_of(const Step& step);

    static constexpr size_t max_steps = 16;
    struct Run {
        uint16_t at;
        uint16_t length;
    };
    // The field of the first count of the last count's block, in
    // apply_short: a count of the same block (the same places but the last
    // one, or the last two from 100 on: the status line's counts, one up at
    // a time) is that field with its last places put.
    struct Block {
        static constexpr uint64_t none = uint64_t(1) << 63; // no count is that far from a block
        uint64_t start;
        uint64_t text;
        uint8_t length;
        uint8_t span; // 10 or 100
    };
    // The last one (span 10) or two (span 100) places of a block's count,
    // `offset` from its start, the last at `last`.
    static void put_last_places(char* last, uint64_t offset, uint8_t span)
    {
        if (span == 100)
            std::memcpy(last - 1, digit_pairs.text + 2 * offset, 2);
        else
            *last = char('0' + offset);
    }
    struct Step {
        Run literal;
        char conversion; // 'd' (for 'i' too), 'u', 'x', 'X', 'c', 's', '%'
        uint8_t flags;
        uint16_t width;
        uint16_t field_at; // in m_text, as apply_short last put it
        Block block;
    };
    Step m_steps[max_steps];
    size_t m_count;
    Run m_tail;
    bool m_short;
    size_t m_short_room;
    // The text of the last call of apply_short, when m_text_built;
    // m_one_count_built where the format has one conversion too.
    bool m_text_built;
    bool m_one_count_built;
    uint16_t m_text_length;
    char m_text[128];
    static_assert(sizeof m_text >= 16, "format_short's texts have 16 bytes to read");
};

bool FormatPlan::work_out(const char* format)
{
    m_text_built = false;
    m_one_count_built = false;
    if (steps_of(format))
        return true;
    m_short = false;
    return false;
}

bool FormatPlan::steps_of(const char* format)
{
    m_count = 0;
    m_short = true;
    m_short_room = 0;
    const char* literal = format;
    const char* p = format;
    for (;;) {
        if (*p != '%' && *p != '\0') {
            ++p;
            continue;
        }
        if (p - format > UINT16_MAX)
            return false;
        Run run { uint16_t(literal - format), uint16_t(p - literal) };
        // Each run stored as 16 bytes, a number as at most 21 (a sign and
        // 20 digits) or as 8 bytes.
        m_short = m_short && run.length <= 16;
        m_short_room += run.length + 21;
        if (*p == '\0') {
            m_tail = run;
            m_short_room += 16 - 21;
            return true;
        }
        if (m_count == max_steps)
            return false;
        Step& step = m_steps[m_count];
        step = { run, 0, 0, 0, 0, { Block::none, 0, 0, 10 } };
        ++p;
        for (;; ++p) {
            if (*p == '-')
                step.flags |= flag_left;
            else if (*p == '0')
                step.flags |= flag_zeros;
            else
                break;
        }
        size_t width = 0;
        for (; unsigned(*p - '0') <= 9; ++p) {
            width = width * 10 + size_t(*p - '0');
            if (width > 4096)
                return false;
        }
        step.width = uint16_t(width);
        if (*p == 'l') {
            step.flags |= flag_long;
            ++p;
        }
        char conversion = *p++;
        switch (conversion) {
        case 'i':
            conversion = 'd';
            [[fallthrough]];
        case 'd':
        case 'u':
            m_short = m_short && width <= 8 && !(step.flags & flag_left);
            break;
        case 'x':
        case 'X':
            m_short = false;
            break;
        case 'c':
        case 's':
            if (step.flags & (flag_long | flag_zeros))
                return false;
            m_short = false;
            break;
        case '%':
            if (step.flags || width)
                return false;
            m_short = false;
            break;
        default:
            return false;
        }
        step.conversion = conversion;
        ++m_count;
        literal = p;
    }
}

int FormatPlan::apply(char* out, size_t size, const char* format, va_list arguments) const
{
    char* next = out;
    char* const end = out + size;
    for (const Step* step = m_steps; step != m_steps + m_count; ++step) {
        size_t literal = step->literal.length;
        if (literal > size_t(end - next))
            return -1;
        copy_short(next, format + step->literal.at, literal);
        next += literal;

        const uint8_t flags = step->flags;
        const bool is_long = flags & flag_long;
        // The field's text, a number's digits at the end of the buffer.
        char buffer[24];
        char* const digits_end = buffer + sizeof buffer;
        const char* text;
        size_t length;
        switch (step->conversion) {
        case 'd': {
            long value = is_long ? va_arg(arguments, long) : va_arg(arguments, int);
            bool minus = value < 0;
            next = put_decimal(next, end, minus ? 0ul - (unsigned long)value : (unsigned long)value, minus, step->width, flags);
            if (!next)
                return -1;
            continue;
        }
        case 'u': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            next = put_decimal(next, end, value, false, step->width, flags);
            if (!next)
                return -1;
            continue;
        }
        case 'x':
        case 'X': {
            unsigned long value = is_long ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            char* digits = hex_digits(value, step->conversion == 'X', digits_end);
            text = digits;
            length = size_t(digits_end - digits);
            break;
        }
        case 'c':
            buffer[0] = char(va_arg(arguments, int));
            text = buffer;
            length = 1;
            break;
        case 's':
            text = va_arg(arguments, const char*);
            if (!text)
                return -1;
            length = std::strlen(text);
            break;
        default: // '%'
            text = "%";
            length = 1;
        }
        next = put_field(next, end, text, length, false, step->width, flags);
        if (!next)
            return -1;
    }
    if (m_tail.length > size_t(end - next))
        return -1;
    copy_short(next, format + m_tail.at, m_tail.length);
    return int(next + m_tail.length - out);
}

kept_text::Argument FormatPlan::argument_of(const Step& step)
{
    using kept_text::Argument;
    const bool is_signed = step.conversion == 'd';
    if (step.flags & flag_long)
        return is_signed ? Argument::signed_long : Argument::unsigned_long;
    return is_signed ? Argument::signed_int : Argument::unsigned_int;
}

kept_text::OneCount FormatPlan::one_count(const char* format)
{
    if (!m_one_count_built)
        return { nullptr, nullptr, 0, kept_text::Argument::signed_int, 0, 0, nullptr };
    const Step& step = m_steps[0];
    return { format, m_text, m_text_length, argument_of(step), step.block.span, step.block.start,
        m_text + step.field_at + step.block.length - 1 };
}

std::string_view FormatPlan::apply_short(const char* padded, va_list arguments, const unsigned long* first)
{
    // Where the rest is put anew; null while the text stands as the last
    // call left it.
    char* next = m_text_built ? nullptr : m_text;
    for (Step* step = m_steps; step != m_steps + m_count; ++step) {
        if (next) {
            std::memcpy(next, padded + step->literal.at, 16);
            next += step->literal.length;
        }
        unsigned long value = first && step == m_steps ? *first : kept_text::take_count(argument_of(*step), arguments);
        if (value >= 100000000) [[unlikely]] {
            m_text_built = false;
            m_one_count_built = false;
            return {};
        }
        Block& block = step->block;
        uint64_t offset = value - block.start;
        if (!next && offset < block.span) [[likely]] {
            put_last_places(m_text + step->field_at + block.length - 1, offset, block.span);
            continue;
        }
        if (!next)
            next = m_text + step->field_at;
        if (offset >= block.span) {
            // From 100 on the last two places are digits in every count of
            // a hundred, and the field is as long.
            uint8_t span = value >= 100 ? 100 : 10;
            uint64_t start = value - value % span;
            ShortField field = short_field(uint32_t(start), step->width, step->flags & flag_zeros);
            block = { start, field.text, uint8_t(field.length), span };
            offset = value - start;
        }
        std::memcpy(next, &block.text, 8);
        step->field_at = uint16_t(next - m_text);
        put_last_places(next + block.length - 1, offset, block.span);
        next += block.length;
    }
    if (next) {
        std::memcpy(next, padded + m_tail.at, 16);
        m_text_length = uint16_t(next + m_tail.length - m_text);
        m_text_built = true;
        m_one_count_built = m_count == 1;
    }
    return { m_text, m_text_length };
}

// Whether `text` lies in the read-only segment of the program's own file
// that holds its constant texts (as this file's digit pairs): nothing can
// write there, so that a format there stays the same at its address.
bool in_constant_texts(const char* text)
{
    struct Segment {
        uintptr_t begin = 0, end = 0;
    };
    static const Segment constants = [] {
        Segment found;
#if __has_include(<link.h>)
        dl_iterate_phdr(
            [](dl_phdr_info* object, size_t, void* data) {
                auto& segment = *static_cast<Segment*>(data);
                auto probe = uintptr_t(&digit_pairs);
                for (int i = 0; i < object->dlpi_phnum; ++i) {
                    const auto& header = object->dlpi_phdr[i];
                    uintptr_t begin = object->dlpi_addr + header.p_vaddr;
                    if (header.p_type == PT_LOAD && !(header.p_flags & PF_W) && probe >= begin
                        && probe < begin + header.p_memsz) {
                        segment = { begin, begin + header.p_memsz };
                        return 1;
                    }
                }
                return 0;
            },
            &found);
#endif
        return found;
    }();
    return uintptr_t(text) >= constants.begin && uintptr_t(text) < constants.end;
}

// The formats kept, one a slot chosen by the address: each with a copy of
// its bytes, to tell a text changed at the same address (unless it is one
// of the constant texts), and 16 bytes to spare behind them for
// apply_short.
constexpr size_t kept_slots = kept_text::slots;
constexpr size_t kept_text_max = 63;
struct KeptFormat {
    const char* address;
    size_t length;
    bool constant;
    bool planned; // false: the C library formats it
    char text[kept_text_max + 1 + 16];
    FormatPlan plan;

    bool holds(const char* format) const
    {
        if (address != format)
            return false;
        if (constant)
            return true;
        // The length first, so that the comparison reads no byte past the text.
        return std::strlen(format) == length && same_short(text, format, length);
    }
};
constinit thread_local KeptFormat kept_formats[kept_slots] {};

KeptFormat& slot_for(const char* format) { return kept_formats[kept_text::slot_of(format)]; }

// A format not kept yet (or changed): kept where it is short enough, and
// formatted.
[[gnu::noinline]] int format_anew(KeptFormat& kept, char* out, size_t size, const char* format, va_list arguments)
{
    size_t length = std::strlen(format);
    if (length > kept_text_max)
        return format_common(out, size, format, arguments);
    // The slot's text is no more the one format_short knows.
    kept_text::one_counts[kept_text::slot_of(format)].format = nullptr;
    kept.address = format;
    kept.length = length;
    kept.constant = in_constant_texts(format);
    std::memcpy(kept.text, format, length + 1);
    kept.planned = kept.plan.work_out(format);
    return kept.planned ? kept.plan.apply(out, size, format, arguments) : -1;
}

}

int format_common(char* out, size_t size, const char* format, va_list arguments)
{
    FormatPlan plan;
    return plan.work_out(format) ? plan.apply(out, size, format, arguments) : -1;
}

constinit thread_local kept_text::OneCount kept_text::one_counts[kept_text::slots] {};

std::string_view kept_text::format_short_in_full(const char* format, va_list arguments, const unsigned long* first)
{
    KeptFormat& kept = slot_for(format);
    if (std::endian::native != std::endian::little || kept.address != format || !kept.constant || !kept.plan.short_fits())
        return {};
    std::string_view text = kept.plan.apply_short(kept.text, arguments, first);
    one_counts[slot_of(format)] = kept.plan.one_count(format);
    return text;
}

int format_kept(char* out, size_t size, const char* format, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    std::string_view text = format_short(format, copy);
    va_end(copy);
    if (text.data()) {
        if (text.size() > size)
            return -1;
        copy_short(out, text.data(), text.size());
        return int(text.size());
    }
    KeptFormat& kept = slot_for(format);
    if (!kept.holds(format))
        return format_anew(kept, out, size, format, arguments);
    return kept.planned ? kept.plan.apply(out, size, format, arguments) : -1;
}
