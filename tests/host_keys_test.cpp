// Keys and signals on a host: one byte of input is one key, the end of the
// input answers N; the first Ctrl-C is the PC-9801's Ctrl-C, a second
// termination signal ends the run.
#include "host/host_clock.h"
#include "host/keyboard.h"
#include "host/signals.h"
#include "machine/pc98.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

int break_handler_calls = 0;
void break_handler() { ++break_handler_calls; }

class HostKeysTest : public ::testing::Test {
protected:
    HostKeysTest()
        : machine(Pc98::Setup {}, clock)
    {
        machine.make_current();
        machine.program_starts();
        break_handler_calls = 0;
    }
    HostClock clock;
    Pc98 machine;
};

TEST_F(HostKeysTest, EachByteOfInputIsAKeyAndTheEndOfTheInputAnswersN)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Keyboard keyboard(fds[0], machine);
    clock.add(keyboard);
    ASSERT_EQ(::write(fds[1], "yx", 2), 2);
    EXPECT_EQ(key_read(), 'y');
    EXPECT_EQ(key_read(), 'x');
    ::close(fds[1]);
    EXPECT_EQ(key_read(), 'N');
    EXPECT_EQ(key_read(), 'N') << "and again at every later question";
    clock.remove(keyboard);
    ::close(fds[0]);
}

// An input that never ends and never answers (`< /dev/zero`, `yes '' |`):
// after a long run of keys that answer nothing it counts as ended, and the
// question gets its N instead of spinning for ever. An answer among them
// starts the count again.
TEST_F(HostKeysTest, AnInputThatNeverAnswersCountsAsEndedAfterALongRunOfNonAnswers)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string almost(Keyboard::non_answers_limit - 1, '\n');
    const std::string lines = almost + "y" + almost + "\n";
    // One more than is read: the input has more to give after the N.
    ASSERT_EQ(::write(fds[1], (lines + "\n").data(), lines.size() + 1), ssize_t(lines.size() + 1));
    int zero = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    struct Case {
        const char* what;
        int fd; // kept open: the input never ends
        std::string keys; // before the N
    };
    const Case cases[] = {
        { "empty lines with a y among them", fds[0], lines },
        { "/dev/zero", zero, std::string(Keyboard::non_answers_limit, '\0') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Keyboard keyboard(c.fd, machine);
        clock.add(keyboard);
        std::string keys;
        for (size_t i = 0; i < c.keys.size(); ++i)
            keys += char(key_read());
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(key_read(), 'N');
        clock.remove(keyboard);
    }
    ::close(zero);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(HostKeysTest, TheFirstCtrlCIsTheMachinesCtrlCAndASecondSignalEndsTheRun)
{
    SignalWatch signals(machine);
    clock.add(signals);
    vector_set(vector_break, break_handler);
    // The machine takes a signal at its next look at the host, which a
    // busy host may put off: wait for the handler, not for a time.
    std::raise(SIGINT);
    for (int waits = 0; break_handler_calls == 0 && waits < 60000; ++waits)
        wait_ms(1);
    EXPECT_EQ(break_handler_calls, 1) << "INT 23h";
    EXPECT_EQ(key_read(), 0x03);
    std::raise(SIGTERM);
    try {
        for (int waits = 0; waits < 60000; ++waits)
            wait_ms(1);
        ADD_FAILURE() << "the run went on";
    } catch (const HostSignalExit& exit) {
        EXPECT_EQ(exit.signal, SIGTERM);
    }
    clock.remove(signals);
    vector_set(vector_break, Pc98::default_vector(vector_break));
}

TEST_F(HostKeysTest, ATerminationRequestDuringAQuestionIsTheEndOfInput)
{
    SignalWatch signals(machine);
    clock.add(signals);
    machine.scheduler().after(milliseconds(2), [] { std::raise(SIGHUP); });
    EXPECT_EQ(key_read(), 'N');
    clock.remove(signals);
}

}
