// The program's texts in the locale's language: English from the catalogue
// under an English locale, the originals under a Japanese one, the
// program's bytes the same under both. The locales are made for the test.
#include "host/translation.h"
#include "support/convert.h"
#include "support/e2e.h"
#include "support/locales.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace e2e;

namespace {

const Locales& locales()
{
    static Locales made({ { "en_US.UTF-8", "en_US", "UTF-8" }, { "ja_JP.UTF-8", "ja_JP", "UTF-8" } });
    return made;
}

#define SKIP_WITHOUT_LOCALES()                                                                         \
    if (!locales().failure().empty())                                                                  \
    GTEST_SKIP() << "the test's locales cannot be made: " << locales().failure()

Spawn in_locale(Spawn spawn, const std::string& locale)
{
    spawn.env["LC_ALL"] = locale;
    spawn.env["LOCPATH"] = locales().path();
    return spawn;
}

std::string shift_jis(const std::string& text) { return convert_whole(text, "CP932", "UTF-8"); }

TEST(Language, TheUsageTextIsInTheLocalesLanguage)
{
    SKIP_WITHOUT_LOCALES();
    struct Case {
        const char* locale;
        std::vector<std::string> lines; // lines the text holds
        std::string never;              // and what it may not
    };
    const Case cases[] = {
        { "en_US.UTF-8",
            { "[Syntax] TALVEK mode [file] [options]", "  R(ceive) : receive (Zaurus -> PC)",
                "        n = 1 to 9 [default=2]", "  /Pdevice : serial port [default=/dev/ttyS0]",
                "  --list     : list the serial ports", "      TALVEK S Z950917.YDR" },
            "【" },
        { "ja_JP.UTF-8",
            { "【構文】TALVEK モード [ファイル] [オプション]", "  R(ceive) : 受信処理（Zaurus→PC）",
                "  /Pdevice : 通信ポート [既定値=/dev/ttyS0]", "  --list     : 通信ポートの一覧を表示" },
            "[Syntax]" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        TempDir dir;
        Child child(in_locale(talvek(dir.path(), { "--help" }), c.locale));
        ExitStatus status = child.wait();
        EXPECT_EQ(status.code, 0) << describe(status);
        std::string out = child.out().text();
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
        EXPECT_EQ(out.find(c.never), std::string::npos) << out;
        EXPECT_EQ(occurrences(out, "\n"), 26u) << out;
    }
}

struct RunCase {
    const char* name;
    const char* locale;
    bool stop;
    std::string question; // then the answer, typed in lower case
    std::string heading;
    std::string totals;   // from after the byte count to before the seconds
    std::string status;   // what the status line holds at the end
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class LanguageOfARun : public testing::TestWithParam<RunCase> { };

// A backup over an old file on a terminal: the question, the heading, the
// status line and the totals, whole or stopped.
TEST_P(LanguageOfARun, AskingReceivingAndTheTotals)
{
    SKIP_WITHOUT_LOCALES();
    const RunCase& c = GetParam();
    TempDir dir;
    write_file(dir / "OLD.YDR", "an old backup");
    std::vector<std::string> device { "send", "--files", "1500,700" };
    if (c.stop)
        device.insert(device.end(), { "--silence-at", "1800" });
    Device sender(dir.path(), "sender", device);
    Spawn spawn = in_locale(talvek(dir.path(), { "R", "OLD.YDR", "/W1" }, sender.tty()), c.locale);
    spawn.terminal = true;
    Child backup(spawn);
    ASSERT_TRUE(backup.out().wait_for(c.question, generous)) << backup.out().text();
    backup.write_input("y");
    if (c.stop) {
        ASSERT_TRUE(backup.screen().wait_for("1800", generous)) << backup.screen().text();
        backup.signal(SIGINT);
    }
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 0) << describe(status);
    std::string out = backup.out().text();
    EXPECT_TRUE(out.starts_with(c.question + "Y\n" + c.heading + "\n")) << out;
    std::string bytes = c.stop ? "1800" : "2200";
    EXPECT_NE(out.find(bytes + c.totals), std::string::npos) << out;
    EXPECT_TRUE(backup.screen().wait_for(c.status, generous)) << backup.screen().text();
}

INSTANTIATE_TEST_SUITE_P(Locales, LanguageOfARun,
    testing::Values(RunCase { "EnglishWhole", "en_US.UTF-8", false, "Overwrite OLD.YDR (Y/N)?",
                        "Receive: ZAURUS to PC(OLD.YDR)", " bytes / 2 file(s) done (", "  2200byte/ 2file" },
        RunCase { "EnglishStopped", "en_US.UTF-8", true, "Overwrite OLD.YDR (Y/N)?", "Receive: ZAURUS to PC(OLD.YDR)",
            " bytes / 1 file(s) stopped (", "  1800byte/ 1file" },
        RunCase { "JapaneseWhole", "ja_JP.UTF-8", false, "OLD.YDRに上書きしてよろしいですか(Y/N)?",
            "受信：ＺAURUS to ＰC(OLD.YDR)", "ﾊﾞｲﾄ／2ﾌｧｲﾙ 完了(", "  2200ﾊﾞｲﾄ／2ﾌｧｲﾙ" },
        RunCase { "JapaneseStopped", "ja_JP.UTF-8", true, "OLD.YDRに上書きしてよろしいですか(Y/N)?",
            "受信：ＺAURUS to ＰC(OLD.YDR)", "ﾊﾞｲﾄ／1ﾌｧｲﾙ 中断(", "  1800ﾊﾞｲﾄ／1ﾌｧｲﾙ" }),
    [](const testing::TestParamInfo<RunCase>& test) { return std::string(test.param.name); });

// The status line's pieces keep their columns, so the program's rewrites
// ("\rwait" over "受信") and its clearing stay where they were; values a
// message quotes pass as written.
TEST(Language, TranslationKeepsTheStatusLinesColumnsAndTheValues)
{
    SKIP_WITHOUT_LOCALES();
    ::setenv("LOCPATH", locales().path().c_str(), 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    Translation english = Translation::for_locale(build_dir() + "/locale");
    ASSERT_TRUE(english.active());
    EXPECT_EQ(english.status_line(shift_jis("受信    12／  6000ﾊﾞｲﾄ／1ﾌｧｲﾙ")), "recv    12/   6000byte/ 1file");
    EXPECT_EQ(english.status_line(shift_jis("wait     0／  6000ﾊﾞｲﾄ／1ﾌｧｲﾙ")), "wait     0/   6000byte/ 1file");
    EXPECT_EQ(english.line(shift_jis("受信：ＺAURUS to ＰC(中断.YDR)")), "Receive: ZAURUS to PC(" + shift_jis("中断.YDR") + ")");
    EXPECT_EQ(english.line(shift_jis("12ﾊﾞｲﾄ／0ﾌｧｲﾙ 異常終了")), "12 bytes / 0 file(s) failed");
    ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
    EXPECT_FALSE(Translation::for_locale(build_dir() + "/locale").active());
    ::setenv("LC_ALL", "C", 1);
    EXPECT_FALSE(Translation::for_locale(build_dir() + "/locale").active());
}

}
