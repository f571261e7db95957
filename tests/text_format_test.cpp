// The status line's own printf: the same text as snprintf for every
// conversion it takes on, and a refusal (the C library then formats) for
// everything else.
#include "machine/short_copy.h"
#include "machine/text_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

int format_into(char* out, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = format_common(out, size, format, arguments);
    va_end(arguments);
    return length;
}

template<typename... Values>
void expect_as_snprintf(const char* format, Values... values)
{
    char want[300];
    int want_length = std::snprintf(want, sizeof want, format, values...);
    char got[300];
    int got_length = format_into(got, sizeof got, format, values...);
    ASSERT_GE(got_length, 0) << format;
    EXPECT_EQ(std::string(got, size_t(got_length)), std::string(want, size_t(want_length))) << format;
}

TEST(TextFormatTest, WritesWhatSnprintfWrites)
{
    expect_as_snprintf("plain text, no conversion");
    expect_as_snprintf("%6ld\xCA\xDE\xB2\xC4", 0L);
    expect_as_snprintf("%6ld", 1234567L);
    expect_as_snprintf("%6ld", -5L);
    expect_as_snprintf("%ld %ld", LONG_MIN, LONG_MAX);
    expect_as_snprintf("%lu %lx", ULONG_MAX, ULONG_MAX);
    expect_as_snprintf("\r\x91\x97\x90\x4D %5u\x81\x5E%6ld\x81\x5E%d\x81\x5E%ld(%ld%%)", 65535u, 42L, 3, 99L, 100L);
    expect_as_snprintf("%d %i %d", INT_MIN, INT_MAX, 0);
    expect_as_snprintf("%05d|%-5d|%-05d|%5d", -42, -42, 42, 0);
    expect_as_snprintf("*** Receive error(%02X).\n", 0x5u);
    expect_as_snprintf("%02X %x %X %08x", 0xABu, 0u, 0xBEEFu, 0x1234u);
    expect_as_snprintf("\r%70c\r", ' ');
    expect_as_snprintf("%c|%-3c|%3c", 'Y', 'n', 'z');
    expect_as_snprintf("%s|%8s|%-8s|%s", "abc", "abc", "abc", "");
    expect_as_snprintf("%%%d%%", 7);
    // Fields about as wide as the room in front of a number's digits, and wider.
    expect_as_snprintf("%62d|%63d|%64d|%-64d", -1, -1, -1, -1);
    expect_as_snprintf("%062d|%063d|%064ld|%80u", -5, 5, -5L, 7u);
}

TEST(TextFormatTest, LeavesEverythingElseToTheCLibrary)
{
    char out[64];
    for (const char* format : { "%.0f", "%5.2s", "%*d", "%hd", "%p", "%lld", "%+d", "% d", "%#x", "%05s", "%5%", "%" })
        EXPECT_EQ(format_into(out, sizeof out, format, 1, 2, 3), -1) << format;
    EXPECT_EQ(format_into(out, 4, "%6ld", 1L), -1) << "a text that does not fit";
    EXPECT_EQ(format_into(out, 6, "%6ld", 1L), 6) << "one that just fits";
    EXPECT_EQ(format_into(out, sizeof out, "%s", static_cast<const char*>(nullptr)), -1);
}

// The copy under the formatter and the console's texts: every length it
// moves in another way (none, one to three, four to seven, eight to
// sixteen, more), exactly those bytes and not one beside them.
TEST(ShortCopyTest, MovesExactlyTheBytesAskedAtEveryLength)
{
    std::string source;
    for (int i = 0; i < 40; ++i)
        source += char('A' + i);
    for (size_t length = 0; length <= 40; ++length) {
        std::string target(48, '.');
        copy_short(target.data() + 4, source.data(), length);
        EXPECT_EQ(target, std::string(4, '.') + source.substr(0, length) + std::string(44 - length, '.')) << length;
    }
}

}
