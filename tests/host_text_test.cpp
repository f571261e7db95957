// The program's Shift-JIS texts as a host shows them.
#include "front/usage.h"
#include "host/text_codec.h"
#include "support/convert.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string iconv_utf8(const std::string& shift_jis) { return convert_whole(shift_jis, "UTF-8", "CP932"); }

TEST(TextCodec, ACharacterCutBetweenTwoWritesIsShownWholeAfterTheSecond)
{
    TextCodec codec("UTF-8");
    // "受信" with its second character cut after the lead byte.
    EXPECT_EQ(codec.convert("\r\x8E\xF3\x90"), "\r受");
    EXPECT_EQ(codec.convert("\x4D 12"), "信 12");
    // Half-width katakana are one byte each: "ﾊﾞｲﾄ".
    EXPECT_EQ(codec.convert("\xCA\xDE\xB2\xC4"), "ﾊﾞｲﾄ");
    EXPECT_EQ(codec.convert("\x81"), "");
    EXPECT_EQ(codec.finish(), "\xEF\xBF\xBD") << "a lead byte left at the end";
}

TEST(TextCodec, TheWholeUsageTextReadsAsTheConverterReadsIt)
{
    TextCodec codec("UTF-8");
    std::string text(usage_text);
    std::string shown;
    // In pieces of seven bytes, so that many characters are cut.
    for (size_t at = 0; at < text.size(); at += 7)
        shown += codec.convert(text.substr(at, 7));
    shown += codec.finish();
    EXPECT_EQ(shown, iconv_utf8(text));
}

TEST(TextCodec, AUtf8PathInsideTheProgramsTextStaysAsTheUserTypedIt)
{
    TextCodec codec("UTF-8");
    // "受信：ＺAURUS to ＰC(%s)" with a path in UTF-8.
    EXPECT_EQ(codec.convert("\x8E\xF3\x90M\x81\x46\x82yAURUS to \x82oC(バックアップ.YDR)\n"),
        "受信：ＺAURUS to ＰC(バックアップ.YDR)\n");
    EXPECT_EQ(codec.convert("\x80\xFF" "a"), "\xEF\xBF\xBD\xEF\xBF\xBD" "a") << "bytes that are no character";
}

TEST(TextCodec, AShiftJisHostGetsTheBytesAsTheyAre)
{
    TextCodec codec("SHIFT_JIS");
    EXPECT_EQ(codec.convert("\x8E\xF3\x90"), "\x8E\xF3\x90");
    EXPECT_EQ(codec.finish(), "");
}

}

namespace {

TEST(HostCharset, TheLocalesSetIsUsedWhereItHasJapaneseCharactersElseUtf8)
{
    struct Case {
        const char* codeset; // as nl_langinfo(CODESET) names it
        const char* charset;
    };
    const Case cases[] = {
        { "UTF-8", "UTF-8" },
        { "utf8", "UTF-8" },
        { "EUC-JP", "EUC-JP-MS" },
        { "eucJP", "EUC-JP-MS" },
        { "SHIFT_JIS", "SHIFT_JIS" },
        { "CP932", "SHIFT_JIS" },
        { "GB18030", "GB18030" },
        { "ANSI_X3.4-1968", "UTF-8" }, // C and POSIX
        { "ISO-8859-1", "UTF-8" },
        { "", "UTF-8" },
        { "NO-SUCH-SET", "UTF-8" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(charset_for_codeset(c.codeset), c.charset) << c.codeset;
}

TEST(HostCharset, EachSetGetsItsOwnBytesAndItsOwnMarkForACharacterItLacks)
{
    // "受信 ﾊﾞ" and a double-byte code that code page 932 leaves unassigned.
    const std::string text = "\x8E\xF3\x90\x4D \xCA\xDE \x85\x40";
    struct Case {
        const char* charset;
        std::string bytes;
    };
    const Case cases[] = {
        { "UTF-8", "受信 ﾊﾞ \xEF\xBF\xBD" },
        { "EUC-JP-MS", "\xBC\xF5\xBF\xAE \x8E\xCA\x8E\xDE \xA2\xAE" }, // 〓 for the lacking one
        { "SHIFT_JIS", text },
    };
    for (const Case& c : cases) {
        TextCodec codec(c.charset);
        EXPECT_EQ(codec.convert(text) + codec.finish(), c.bytes) << c.charset;
    }
}

TEST(HostCharset, WhatTheUserTypedIsQuotedAsTypedInTheProgramsText)
{
    struct Case {
        const char* charset;
        std::string typed;
        std::string shown; // the program's "受信(" ... ")" around it
    };
    const Case cases[] = {
        // "バック" in EUC-JP, which read as Shift-JIS would be other characters.
        { "EUC-JP-MS", "\xA5\xD0\xA5\xC3\xA5\xAF", "\xBC\xF5\xBF\xAE(\xA5\xD0\xA5\xC3\xA5\xAF.YDR)" },
        // A Latin-1 name in a UTF-8 locale: its bytes, as the file system has them.
        { "UTF-8", "caf\xE9", "受信(caf\xE9.YDR)" },
    };
    for (const Case& c : cases) {
        TextCodec codec(c.charset);
        codec.keep_as_typed({ "S", c.typed, "/W1" });
        EXPECT_EQ(codec.convert("\x8E\xF3\x90\x4D(" + c.typed + ".YDR)") + codec.finish(), c.shown) << c.charset;
    }
}

}
