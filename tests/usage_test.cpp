// The banner and usage text as the person sees it and as a redirected file
// holds it, byte for byte in Shift-JIS.
#include "front/usage.h"
#include "sim/virtual_pc.h"
#include "support/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string cp932(const std::string& utf8) { return convert_whole(utf8, "CP932", "UTF-8"); }

// The 21 lines as the person reads them, the banner filled in.
const std::vector<std::string> expected_lines = {
    "TALVEK(ミルカネ) Version 1.20 (C)TALVEK Project 95/10/13",
    "～オプションポート15によるバックアップ／全データ通信～",
    "【構文】TALVEK モード [ファイル] [オプション]",
    "モード",
    "  R(ceive) : 受信処理（Zaurus→PC）",
    "  S(end)   : 送信処理（PC→Zaurus）",
    "ファイル",
    "  バックアップするPC上のファイルの名前.",
    "  拡張子を暗に省略すると「.YDR」が採られる.",
    "  受信処理時の既定値は日付により生成[Zyymmdd.YDR]. ",
    "  送信処理時は必須.",
    "オプション",
    "  /Sn : 転送スピード(BPS)",
    "        n = 19200/9600/4800/2400/1200/600/300 [既定値=19200]",
    "        （Zaurusのそれと合わせる）",
    "  /Wn : 通信ウエイト(秒)",
    "        n = 1～9 [既定値=2]",
    "        （Zaurusのためのファイル毎の待ち合わせ時間）",
    "【用例】",
    "      TALVEK R",
    "      TALVEK S Z950917.YDR",
};

std::string expected_output()
{
    std::string text;
    for (const auto& line : expected_lines)
        text += cp932(line) + "\r\n";
    return text;
}

TEST(Usage, TemplateIs662BytesWithFiveConversionsInTheBanner)
{
    const std::string text = usage_text;
    EXPECT_EQ(text.size(), 662u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    const std::string banner = text.substr(0, text.find('\n'));
    EXPECT_EQ(banner.size(), 26u);
    size_t conversions = 0;
    for (size_t at = banner.find('%'); at != std::string::npos; at = banner.find('%', at + 1)) {
        EXPECT_EQ(banner.substr(at, 2), "%s");
        ++conversions;
    }
    EXPECT_EQ(conversions, 5u);
    EXPECT_EQ(text.find('%', banner.size()), std::string::npos);
}

TEST(Usage, BannerValues)
{
    EXPECT_STREQ(program_name, "TALVEK");
    EXPECT_EQ(std::string(program_title), cp932("ミルカネ"));
    EXPECT_STREQ(program_version, "1.20");
    EXPECT_STREQ(program_date, "95/10/13");
    EXPECT_GT(std::strlen(program_holder), 0u);
}

TEST(Usage, NoArgumentsShowsTheTextOnTheScreenWithStatus1)
{
    VirtualPc pc;
    RunResult result = pc.run_program({});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, expected_output());
    EXPECT_EQ(result.console, "");

    std::vector<std::string> seen = pc.screen().text();
    ASSERT_EQ(seen.size(), expected_lines.size());
    for (size_t row = 0; row < seen.size(); ++row) {
        std::string line = cp932(expected_lines[row]);
        line.erase(line.find_last_not_of(' ') + 1); // the screen keeps no trailing blanks
        EXPECT_EQ(seen[row], line) << "row " << row;
    }
}

TEST(Usage, RedirectedOutputHas21CrLfLinesAndLine10KeepsItsSpace)
{
    VirtualPc pc;
    RunScript script;
    script.args = { "/?" };
    script.stdout_redirected = true;
    RunResult result = pc.run_program(script);
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_EQ(result.out, expected_output());

    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = result.out.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(result.out.substr(start, end - start));
    EXPECT_EQ(start, result.out.size());
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[9], cp932("  受信処理時の既定値は日付により生成[Zyymmdd.YDR]. "));
    EXPECT_EQ(result.out.find('\n'), result.out.find("\r\n") + 1);
    EXPECT_TRUE(pc.screen().text().empty());
}

}
