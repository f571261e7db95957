// The hints at a person's wrong turns with the device, told once on the
// terminal beside what the program does, which they never change: the
// device's send started before talvek, never started, or stopped inside a
// stream file. The quiet span is made short (TALVEK_QUIET_HINT_MS) and the
// tests wait for the hint, never for a time.
#include "sim/stream_generator.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace e2e;

namespace {

// As the screen shows them, without their line ends (CR LF there).
const std::string ready_hint
    = "talvek: nothing has come on the line for 300 ms: start the device's all-data send now; STOP (Ctrl-C) ends the run";
const std::string mid_file_hint = "talvek: nothing has come for 300 ms inside a stream file: the device seems to have "
                                  "stopped sending; STOP (Ctrl-C) ends the run, and the file is then no whole backup";
const std::string header_hint = "talvek: the line's first characters were no backup's header: start the device's "
                                "all-data send after talvek shows Ready, not before, and at the speed given with /S "
                                "(19200 unless told)";

Spawn backup_on_terminal(const TempDir& dir, const std::string& tty, const std::string& quiet_ms, std::vector<std::string> options = {})
{
    std::vector<std::string> args { "R", "NEW.YDR" };
    args.insert(args.end(), options.begin(), options.end());
    Spawn spawn = talvek(dir.path(), args, tty);
    spawn.terminal = true;
    spawn.env["TALVEK_QUIET_HINT_MS"] = quiet_ms;
    return spawn;
}

struct QuietCase {
    const char* name;
    std::vector<std::string> device; // what the device does after "send"
    std::string hint;
    std::string notice; // on standard error after the stop
};

void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }

class QuietLine : public testing::TestWithParam<QuietCase> { };

// A quiet line is told once; STOP then ends the run as ever, with status 0.
TEST_P(QuietLine, IsToldOnceAndStopStillEndsTheRun)
{
    const QuietCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> device { "send", "--files", "2000" };
    device.insert(device.end(), c.device.begin(), c.device.end());
    Device sender(dir.path(), "sender", device);
    Child backup(backup_on_terminal(dir, sender.tty(), "300"));
    ASSERT_TRUE(backup.screen().wait_for(c.hint, generous)) << backup.screen().text();
    backup.signal(SIGINT);
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 0) << describe(status);
    EXPECT_TRUE(find_totals(backup.out().text(), "中断")) << backup.out().text();
    EXPECT_EQ(occurrences(backup.screen().text(), c.hint), 1u);
    EXPECT_EQ(backup.err().text(), c.notice);
    EXPECT_EQ(std::filesystem::exists(dir / "NEW.YDR"), !c.notice.empty());
}

INSTANTIATE_TEST_SUITE_P(Hints, QuietLine,
    testing::Values(QuietCase { "NeverStarted", { "--start-delay", "600000" }, ready_hint, "" },
        QuietCase { "StoppedInsideAFile", { "--silence-at", "700" }, mid_file_hint,
            "talvek: NEW.YDR is not a whole backup: 700 bytes, cut in stream file 1 after 700 of its bytes; "
            "talvek_check NEW.YDR tells more\n" }),
    [](const testing::TestParamInfo<QuietCase>& test) { return std::string(test.param.name); });

// The device's send was under way before talvek: the program fails on the
// stream's first bytes, and the person is told the order.
TEST(Hints, AStreamThatBeginsWithoutAHeaderIsToldAfterTheFailure)
{
    TempDir dir;
    write_file(dir / "late", join_stream(generate_stream_files(3, { 1500, 500 })).substr(600));
    Device sender(dir.path(), "sender", { "send", "--stream", dir / "late" });
    Child backup(backup_on_terminal(dir, sender.tty(), "300"));
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 255) << describe(status);
    EXPECT_NE(backup.out().text().find("*** Illegal data format.\n"), std::string::npos) << backup.out().text();
    // The terminal is read on its own: its last words may come after the end.
    EXPECT_TRUE(backup.screen().wait_for(header_hint, generous)) << backup.screen().text();
    EXPECT_EQ(occurrences(backup.screen().text(), header_hint), 1u) << backup.screen().text();
    EXPECT_EQ(backup.err().text(), "");
}

// A whole backup, with a quiet span shorter than the wait after its last
// stream file, gets no hint at all.
TEST(Hints, AWholeBackupGetsNone)
{
    TempDir dir;
    Device sender(dir.path(), "sender", { "send", "--files", "300" });
    Child backup(backup_on_terminal(dir, sender.tty(), "2000", { "/W3" }));
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 0) << describe(status);
    EXPECT_TRUE(find_totals(backup.out().text(), "完了")) << backup.out().text();
    EXPECT_EQ(backup.screen().text().find("talvek: nothing"), std::string::npos) << backup.screen().text();
    EXPECT_EQ(backup.screen().text().find("header"), std::string::npos) << backup.screen().text();
}

}
