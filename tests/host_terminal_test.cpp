// The controlling terminal as the PC-9801's screen: the status line drawn at
// most about 30 times a second and always as it stands, standard output in
// order with it, a slow terminal never holding anything up. A pipe stands
// in for the terminal; time is given by the test.
#include "host/terminal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

class TerminalTest : public ::testing::Test {
protected:
    TerminalTest()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("no pipe");
        reader = fds[0];
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        terminal = std::make_unique<Terminal>(fds[1], "UTF-8");
    }
    ~TerminalTest() override { ::close(reader); }

    std::string shown()
    {
        std::string bytes;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(reader, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, size_t(got));
        return bytes;
    }

    static std::string status(long bytes)
    {
        char text[32];
        std::snprintf(text, sizeof text, "\r%6ld\xCA\xDE\xB2\xC4", bytes); // "%6ldﾊﾞｲﾄ"
        return text;
    }

    int reader = -1;
    std::unique_ptr<Terminal> terminal;
};

TEST_F(TerminalTest, AThousandRewritesInASecondAreDrawnAboutThirtyTimesEndingWithTheLatest)
{
    for (long n = 1; n <= 1000; ++n) {
        Time now = milliseconds(n);
        terminal->console(status(n), now);
        terminal->service(0, now);
    }
    terminal->finish();
    std::string bytes = shown();
    EXPECT_LE(terminal->redraws(), 32u);
    EXPECT_GE(terminal->redraws(), 25u);
    std::string last = "\r  1000ﾊﾞｲﾄ";
    ASSERT_GE(bytes.size(), last.size());
    EXPECT_EQ(bytes.substr(bytes.size() - last.size()), last);
}

TEST_F(TerminalTest, ATerminalThatTakesNothingForAWhileThenGetsOnlyTheLatestLine)
{
    // Fill the pipe: the terminal takes nothing more for now.
    std::string filler(4096, 'f');
    while (::write(terminal->fd(), filler.data(), filler.size()) > 0) {
    }
    uint64_t before = terminal->redraws();
    for (long n = 1; n <= 500; ++n) {
        terminal->console(status(n), milliseconds(n));
        terminal->service(0, milliseconds(n));
    }
    EXPECT_LE(terminal->redraws() - before, 1u) << "nothing piles up while the terminal is full";
    // The terminal takes its bytes again.
    shown();
    terminal->service(0, milliseconds(600));
    terminal->finish();
    std::string after = shown();
    EXPECT_EQ(after.find("   499"), std::string::npos) << "no stale line is drawn";
    std::string last = "\r   500ﾊﾞｲﾄ";
    ASSERT_GE(after.size(), last.size());
    EXPECT_EQ(after.substr(after.size() - last.size()), last);
}

TEST_F(TerminalTest, StandardOutputFollowsTheLinesLatestStateAndKeepsEveryByte)
{
    terminal->console("\rReady", 0);
    terminal->console(status(12), milliseconds(1)); // within the interval: not drawn yet
    terminal->stream("*** Illegal data format.\n", milliseconds(2));
    terminal->stream("12\xCA\xDE\xB2\xC4\x81", milliseconds(3)); // a character cut in two writes
    terminal->stream("\x5E" "1\xCC\xA7\xB2\xD9 ", milliseconds(4));
    terminal->finish();
    EXPECT_EQ(shown(), "\rReady\r    12ﾊﾞｲﾄ*** Illegal data format.\n12ﾊﾞｲﾄ／1ﾌｧｲﾙ ");
}

TEST_F(TerminalTest, TheCursorIsPutBackWhereTheProgramLeftItInTheLine)
{
    std::string bar = "\r";
    for (int i = 0; i < 5; ++i)
        bar += "\x81\xA0"; // □
    bar += "\r";
    terminal->console(bar, 0);
    terminal->console("\x81\xA1\x81\xA1", milliseconds(1)); // ■■
    terminal->finish();
    std::string bytes = shown();
    std::string last = "\r■■□□□\r■■";
    ASSERT_GE(bytes.size(), last.size());
    EXPECT_EQ(bytes.substr(bytes.size() - last.size()), last);
}

TEST(ScreenLine, WritingOverHalfADoubleByteCharacterLeavesABlankInTheOtherHalf)
{
    ScreenLine line;
    for (char byte : std::string("\x82\xA0\x82\xA2\r" "a")) // あい, then "a" over the lead byte of あ
        line.put(uint8_t(byte));
    EXPECT_EQ(line.text(), "a \x82\xA2");
    line.put(' ');
    line.put('b'); // over the lead byte of い
    EXPECT_EQ(line.text(), "a b ");
    EXPECT_EQ(line.before_cursor(), "a b");
}

}
