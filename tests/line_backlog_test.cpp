// The backlog of a tty's characters that their sender has not put on the
// virtual wire: its pace, and how far a hold lets it go.
#include "machine/line_backlog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr Time frame = microseconds(520);

// Takes characters onto the wire while they may begin, each when the one
// before is done, from `now` on; what went and when the last is done.
std::string run(LineBacklog<char>& backlog, Time& now, bool unstoppable = false)
{
    std::string went;
    while (backlog.may_begin(unstoppable)) {
        auto begun = backlog.begin(now, frame, unstoppable);
        went += begun.character;
        now = begun.done;
    }
    return went;
}

}

TEST(LineBacklog, ABurstGoesOnAtTheLinesPaceFromWhenTheReceiverCanTakeIt)
{
    LineBacklog<char> backlog(2);
    for (char c : std::string("abc"))
        backlog.push(c);
    // Handed over long after the wire was last busy (a stall): the first
    // begins now, not back then, and each next one when the last is done.
    backlog.busy_until(milliseconds(1));
    Time now = milliseconds(50);
    auto first = backlog.begin(now, frame);
    EXPECT_EQ(first.start, now);
    EXPECT_EQ(first.done, now + frame);
    auto second = backlog.begin(now, frame);
    EXPECT_EQ(second.start, first.done);
    auto third = backlog.begin(first.done + 3 * frame, frame);
    EXPECT_EQ(third.start, first.done + 3 * frame);
    EXPECT_EQ(std::string() + first.character + second.character + third.character, "abc");
    EXPECT_FALSE(backlog.may_begin());
}

TEST(LineBacklog, AHoldLetsAFixedNumberMoreBeginAndTheRestWaitForTheRelease)
{
    struct Case {
        unsigned after_hold;
        const char* before_release;
    };
    const Case cases[] = { { 0, "" }, { 1, "a" }, { 2, "ab" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after_hold);
        LineBacklog<char> backlog(c.after_hold);
        for (char ch : std::string("abcdef"))
            backlog.push(ch);
        Time now = 0;
        backlog.hold(true);
        EXPECT_EQ(run(backlog, now), c.before_release);
        // A hold that stands again counts on; one unstoppable character
        // (the sender's own flow control) still goes.
        backlog.hold(true);
        EXPECT_EQ(run(backlog, now), "");
        EXPECT_TRUE(backlog.may_begin(true));
        backlog.begin(now, frame, true);
        backlog.hold(false);
        std::string rest = std::string("abcdef").substr(std::string(c.before_release).size() + 1);
        // A new hold after the release counts from nought.
        backlog.hold(true);
        std::string went = run(backlog, now);
        EXPECT_EQ(went, rest.substr(0, c.after_hold));
        backlog.hold(false);
        EXPECT_EQ(went + run(backlog, now), rest);
        EXPECT_TRUE(backlog.empty());
    }
}
