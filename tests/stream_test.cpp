// The stream rule that both loops apply to every byte, and the seeded
// streams the simulated device plays.
#include "sim/stream_generator.h"
#include "transfer/stream.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace {

constexpr size_t none = std::string::npos;

// Applies the rule as the loops do: every byte in order, an end byte that
// passes closes its stream file. Gives the position of the first byte that
// fails, or `none`.
size_t first_mismatch(const std::string& stream, StreamPosition* position)
{
    *position = { 0, 0 };
    for (size_t at = 0; at < stream.size(); ++at) {
        uint8_t byte = uint8_t(stream[at]);
        if (!check_stream_byte(position, byte))
            return at;
        EXPECT_LE(position->prefix_index, position->files_done == 0 ? 11 : 8) << "at " << at;
        if (byte == end_byte)
            close_stream_file(position);
    }
    return none;
}

struct RuleCase {
    const char* name;
    std::string stream;
    size_t mismatch;
    int16_t files_done; // when the stream passes
};

const std::string first = "VORUN   HED";

const RuleCase rule_cases[] = {
    { "signature and end byte: the smallest stream", first + "\x1A", none, 1 },
    { "two files, the second with the whole signature", first + "ab\x1A" + first + "\x1A", none, 2 },
    { "later file with any three bytes after 8", first + "\x1A" "VORUN   " + std::string("\0\xFF\x1B", 3) + "\x1A", none, 2 },
    { "smallest later file: its 8 and the end byte", first + "\x1A" "VORUN   \x1A", none, 2 },
    { "0x00 and 0xFF after the prefix", first + std::string("\0\xFF\0", 3) + "\x1A", none, 1 },
    { "cut off after the prefix", first + "xyz", none, 0 },
    { "first byte not V", "WORUN   HED\x1A", 0, 0 },
    { "lower case", "vorun   hed\x1A", 0, 0 },
    { "11th byte of the first file", "VORUN   HEX\x1A", 10, 0 },
    { "end byte as the 11th byte", "VORUN   HE\x1A", 10, 0 },
    { "8th byte of a later file", first + "\x1A" "VORUN  X", 19, 0 },
    { "0x1A right after an end byte", first + "\x1A\x1A", 12, 0 },
    { "a later file shorter than its prefix", first + "\x1A" "VORUN\x1A", 17, 0 },
};

TEST(StreamRule, ComparesEachFilesPrefixOnly)
{
    for (const auto& test : rule_cases) {
        SCOPED_TRACE(test.name);
        StreamPosition position;
        size_t mismatch = first_mismatch(test.stream, &position);
        EXPECT_EQ(mismatch, test.mismatch);
        if (test.mismatch == none) {
            EXPECT_EQ(position.files_done, test.files_done);
        }
    }
}

TEST(StreamGenerator, MakesStreamsThatPassTheRule)
{
    std::vector<size_t> sizes { 12, 9, 3000, 40 };
    auto files = generate_stream_files(7, sizes);
    ASSERT_EQ(files.size(), sizes.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(files[i].size(), sizes[i]);
        EXPECT_EQ(files[i].substr(0, i == 0 ? 11 : 8), first.substr(0, i == 0 ? 11 : 8));
        EXPECT_EQ(files[i].back(), '\x1A');
        for (size_t at = stream_prefix_length(i); at + 1 < files[i].size(); ++at)
            EXPECT_TRUE(is_stream_body_byte(uint8_t(files[i][at]))) << "at " << at;
    }
    std::set<char> body_bytes(files[2].begin() + 8, files[2].end() - 1);
    EXPECT_TRUE(body_bytes.count('\0'));
    EXPECT_TRUE(body_bytes.count('\xFF'));

    StreamPosition position;
    EXPECT_EQ(first_mismatch(join_stream(files), &position), none);
    EXPECT_EQ(position.files_done, 4);
}

TEST(StreamGenerator, SeedDecidesTheStream)
{
    EXPECT_EQ(generate_stream_files(3, { 500, 500 }), generate_stream_files(3, { 500, 500 }));
    EXPECT_NE(generate_stream_files(3, { 500, 500 }), generate_stream_files(4, { 500, 500 }));
    EXPECT_THROW(generate_stream_files(1, { 11 }), std::invalid_argument);
    EXPECT_THROW(generate_stream_files(1, { 12, 8 }), std::invalid_argument);
}

}
