// The status line's own printf: the same text as snprintf for every
// conversion it takes on, and a refusal (the C library then formats) for
// everything else.
#include "machine/short_copy.h"
#include "machine/text_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Formatter = int (*)(char*, size_t, const char*, va_list);

// format_common or format_kept, called as snprintf is.
int format_with(Formatter formatter, char* out, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = formatter(out, size, format, arguments);
    va_end(arguments);
    return length;
}

int format_into(char* out, size_t size, const char* format, auto... values)
{
    return format_with(format_common, out, size, format, values...);
}

int format_kept_into(char* out, size_t size, const char* format, auto... values)
{
    return format_with(format_kept, out, size, format, values...);
}

std::string kept_text(const char* format, auto... values)
{
    char got[300];
    int length = format_kept_into(got, sizeof got, format, values...);
    return length < 0 ? "(refused)" : std::string(got, size_t(length));
}

// Worked out anew, worked out at its first use and kept, and kept.
template<typename... Values>
void expect_as_snprintf(const char* format, Values... values)
{
    char want[300];
    int want_length = std::snprintf(want, sizeof want, format, values...);
    std::string wanted(want, size_t(want_length));
    char got[300];
    int got_length = format_into(got, sizeof got, format, values...);
    ASSERT_GE(got_length, 0) << format;
    EXPECT_EQ(std::string(got, size_t(got_length)), wanted) << format;
    EXPECT_EQ(kept_text(format, values...), wanted) << format << ", first use";
    EXPECT_EQ(kept_text(format, values...), wanted) << format << ", kept";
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

// A count in a field of up to eight places takes a way of its own: every
// width and padding about the places of the number's digits.
TEST(TextFormatTest, CountsInNarrowFieldsAreAsSnprintfWritesThem)
{
    for (unsigned long value : { 0ul, 7ul, 10ul, 99ul, 100ul, 65535ul, 1048576ul, 12345678ul, 99999999ul, 100000000ul }) {
        for (int width = 0; width <= 9; ++width) {
            std::string spaces = "%" + std::to_string(width) + "lu|";
            std::string zeros = "%0" + std::to_string(width) + "lu|";
            expect_as_snprintf(spaces.c_str(), value);
            expect_as_snprintf(zeros.c_str(), value);
        }
    }
    // The field's eight bytes stored whole at the very end of the room.
    char out[8];
    EXPECT_EQ(format_kept_into(out, sizeof out, "%d", 12345678), 8);
    EXPECT_EQ(std::string(out, 8), "12345678");
    EXPECT_EQ(format_kept_into(out, 7, "%d", 1234567), 7);
    EXPECT_EQ(std::string(out, 7), "1234567");
}

// A kept format keeps each count's field for the other counts of its
// block (a ten, or a hundred from 100 on): counts that climb one at a time
// across blocks and places, that stay, jump, fall and come back show as
// snprintf shows them.
TEST(TextFormatTest, CountsThatClimbStayAndJumpAreAsSnprintfWritesThem)
{
    std::vector<long> counts;
    for (long count = 0; count <= 1100; ++count)
        counts.push_back(count);
    for (long count : { 1100L, 1100L, 1109L, 1110L, 5L, 4L, 10L, 9999999L, 10000000L, 99999990L, 99999999L,
             100000000L, 99999998L, 12345L, -1L, -10L, 0L })
        counts.push_back(count);
    for (const char* format : { "%6ld|", "%05ld|", "%ld %ld|", "%-6ld|" }) {
        for (long count : counts) {
            char want[64];
            std::snprintf(want, sizeof want, format, count, count / 3);
            ASSERT_EQ(kept_text(format, count, count / 3), want) << format << " " << count;
        }
    }
}

std::string short_text(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string_view text = format_short(format, arguments);
    va_end(arguments);
    return text.data() ? std::string(text) : "(refused)";
}

// The short way takes only constant formats kept already, with counts
// that fit it; for all else it refuses, and format_kept takes them. Its
// text is the kept one brought up to date, so a refusal half-way through
// (one count put in place, the next too large) must not leave a text that
// a later call takes as it stands.
TEST(TextFormatTest, TheShortWayTakesKeptConstantFormatsOfSmallCountsOnly)
{
    const char* format = "\rshort way %5u|";
    EXPECT_EQ(short_text(format, 7u), "(refused)") << "not kept yet";
    EXPECT_EQ(kept_text(format, 7u), "\rshort way     7|");
    EXPECT_EQ(short_text(format, 65535u), "\rshort way 65535|");
    EXPECT_EQ(short_text(format, 123456789u), "(refused)") << "a count too large";
    EXPECT_EQ(kept_text(format, 123456789u), "\rshort way 123456789|");
    EXPECT_EQ(short_text(format, 65536u), "\rshort way 65536|");
    char changing[] = "%5u|";
    EXPECT_EQ(kept_text(changing, 7u), "    7|");
    EXPECT_EQ(short_text(changing, 7u), "(refused)") << "no constant text";

    const char* two = "%u|%3u|";
    EXPECT_EQ(kept_text(two, 7u, 8u), "7|  8|");
    EXPECT_EQ(short_text(two, 7u, 8u), "7|  8|");
    EXPECT_EQ(short_text(two, 123u, 123456789u), "(refused)");
    EXPECT_EQ(short_text(two, 123u, 9u), "123|  9|");
    EXPECT_EQ(short_text(two, 124u, 10u), "124| 10|") << "the second count leaves its block";
    EXPECT_EQ(short_text(two, 99u, 11u), "99| 11|") << "the first one, to a shorter field";
    EXPECT_EQ(short_text(two, 98u, 11u), "98| 11|");
    char out[8];
    EXPECT_EQ(format_kept_into(out, 5, two, 1u, 2u), -1) << "too little room";
}

// Seventeen constant formats for sixteen slots: two at least share one and
// take it in turn, each worked out again, neither showing the other's text.
TEST(TextFormatTest, FormatsOfOneSlotTakeItInTurn)
{
    static const char formats[17][8] = { "%3u|A", "%3u|B", "%3u|C", "%3u|D", "%3u|E", "%3u|F", "%3u|G", "%3u|H",
        "%3u|I", "%3u|J", "%3u|K", "%3u|L", "%3u|M", "%3u|N", "%3u|O", "%3u|P", "%3u|Q" };
    const char* first = nullptr;
    const char* second = nullptr;
    for (size_t i = 0; i < 17 && !second; ++i)
        for (size_t j = 0; j < i && !second; ++j)
            if (kept_text::slot_of(formats[i]) == kept_text::slot_of(formats[j]))
                first = formats[j], second = formats[i];
    ASSERT_NE(second, nullptr);
    for (unsigned count = 5; count < 9; ++count) {
        for (const char* format : { first, first, second, second, first, second }) {
            char want[16];
            std::snprintf(want, sizeof want, format, count);
            EXPECT_EQ(kept_text(format, count), want) << format;
        }
    }
}

// A kept format is found by its address, so a text changed in place, to
// a longer or a shorter one, is worked out again.
TEST(TextFormatTest, AFormatChangedAtItsAddressIsWorkedOutAgain)
{
    char format[32] = "%5d|";
    EXPECT_EQ(kept_text(format, 42), "   42|");
    std::snprintf(format, sizeof format, "%%x and %%s");
    EXPECT_EQ(kept_text(format, 255, "s"), "ff and s");
    std::snprintf(format, sizeof format, "%%c");
    EXPECT_EQ(kept_text(format, 'q'), "q");
    std::snprintf(format, sizeof format, "%%.1f");
    EXPECT_EQ(kept_text(format, 1.0), "(refused)") << "now the C library's";
    std::snprintf(format, sizeof format, "%%c");
    EXPECT_EQ(kept_text(format, 'q'), "q");
    std::string long_format = std::string(70, '-') + "%d";
    EXPECT_EQ(kept_text(long_format.c_str(), 5), std::string(70, '-') + "5") << "too long to keep";
}

TEST(TextFormatTest, LeavesEverythingElseToTheCLibrary)
{
    char out[64];
    for (const char* format : { "%.0f", "%5.2s", "%*d", "%hd", "%p", "%lld", "%+d", "% d", "%#x", "%05s", "%5%", "%", "%5d|%.1f" }) {
        EXPECT_EQ(format_into(out, sizeof out, format, 1, 2, 3), -1) << format;
        EXPECT_EQ(format_kept_into(out, sizeof out, format, 1, 2, 3), -1) << format << ", first use";
        EXPECT_EQ(format_kept_into(out, sizeof out, format, 1, 2, 3), -1) << format << ", kept";
    }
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
