// The receive loop on the virtual PC-9801 with the simulated device in its
// all-data send: what lands in the backup file, what the screen shows, and
// how each kind of run ends.
#include "comm/com.h"
#include "machine/services.h"
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "support/transfer_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

using ::testing::IsEmpty;

const std::string backup_path = "A:\\BACKUP.YDR";
class ReceiveTest : public ::testing::Test {
protected:
    explicit ReceiveTest(const Pc98::Setup& setup = {})
        : pc(setup)
    {
    }

    RunResult receive(const std::string& stream, const LoopSetup& setup = {}, const RunScript& script = {},
        const DeviceSendSettings& sending = {})
    {
        device.start_send(stream, sending);
        pc.plug(device);
        return run_transfer_loop(pc, setup, script);
    }

    const std::string& backup() { return pc.disk().bytes(backup_path); }
    std::string status_row() { return pc.screen().row(pc.screen().cursor_row()); }

    VirtualPc pc;
    SimulatedDevice device;
};

TEST_F(ReceiveTest, StoresEveryStreamFileByteForByte)
{
    auto files = generate_stream_files(1, { 3000, 40, 700 });
    std::string stream = join_stream(files);
    ASSERT_NE(stream.find('\0'), std::string::npos);
    ASSERT_NE(stream.find('\xFF'), std::string::npos);
    RunResult result = receive(stream);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(result.stuck);
    EXPECT_TRUE(same_bytes(backup(), stream));
    EXPECT_EQ(result.out, totals_text(3740, 3));
    EXPECT_THAT(result.err, IsEmpty());
    EXPECT_EQ(result.console.rfind("\rReady", 0), 0u);
    // The totals replace the status line at its start.
    EXPECT_EQ(status_row(), without_trailing_blank(totals_text(3740, 3)));
    EXPECT_EQ(pc.screen().cursor_row(), 0);
    // The quiet wait: 40 polls, each followed by 100 ms, after the last byte.
    Time quiet = result.ended_at - device.last_byte_done_at();
    EXPECT_GE(quiet, milliseconds(4000));
    EXPECT_LT(quiet, milliseconds(4010));
}

TEST_F(ReceiveTest, ByteTotalRunsOnInFrontOfTheLastFileCount)
{
    auto files = generate_stream_files(2, { 30, 120 });
    RunResult result = receive(join_stream(files));
    ASSERT_EQ(result.exit_status, 0);
    // After the first end byte: "    30ﾊﾞｲﾄ／1ﾌｧｲﾙ"; later totals rewrite only the first ten columns.
    EXPECT_EQ(status_line_at(result.console, sjis::files), "    30" + sjis::bytes + sjis::slash + "1" + sjis::files);
    EXPECT_EQ(status_line_at(result.console, "    31" + sjis::bytes),
        "    31" + sjis::bytes + sjis::slash + "1" + sjis::files);
}

TEST_F(ReceiveTest, VerboseLinesCoverTheirColumnsExactly)
{
    auto files = generate_stream_files(3, { 100 });
    LoopSetup setup;
    setup.verbose = 1;
    RunResult result = receive(join_stream(files), setup);
    ASSERT_EQ(result.exit_status, 0);

    // "受信 %5u／" counts the byte in hand.
    std::string first = "\r" + sjis::receiving + "     1" + sjis::slash + "     1" + sjis::bytes;
    EXPECT_EQ(result.console.find(first), std::string("\rReady").size());
    std::string last = sjis::receiving + "     1" + sjis::slash + "   100" + sjis::bytes + sjis::slash + "1" + sjis::files;
    EXPECT_EQ(status_line_at(result.console, sjis::files), last);
    // "\rwait %5u" covers exactly the ten columns of "受信 " and the count.
    EXPECT_EQ(status_line_at(result.console, "\rwait ", 5),
        "wait     0" + sjis::slash + "   100" + sjis::bytes + sjis::slash + "1" + sjis::files);
    EXPECT_EQ(occurrences(result.console, "\rwait     0"), 41u); // 40 polls and the look after the last pause
}

TEST_F(ReceiveTest, NothingArrivingWaitsInReadyUntilStop)
{
    RunScript script;
    script.stop_presses = { seconds(30) };
    pc.plug(device);
    RunResult result = run_transfer_loop(pc, {}, script);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.console, "\rReady" + clear_line);
    EXPECT_EQ(result.out, totals_text(0, 0));
    EXPECT_EQ(status_row(), without_trailing_blank(totals_text(0, 0)));
    EXPECT_TRUE(same_bytes(backup(), ""));
    EXPECT_GE(result.ended_at, seconds(30));
}

struct FormatCase {
    const char* name;
    std::function<std::string(const std::vector<std::string>&)> stream;
    std::function<size_t(const std::vector<std::string>&)> written;
};

const FormatCase format_cases[] = {
    { "first byte not V", [](auto& f) { return "X" + f[0].substr(1); }, [](auto&) { return size_t(0); } },
    { "signature in lower case",
        [](auto& f) { return "vorun   hed" + f[0].substr(11); }, [](auto&) { return size_t(0); } },
    { "11th byte of the first file",
        [](auto& f) { return "VORUN   HEX" + f[0].substr(11); }, [](auto&) { return size_t(10); } },
    { "8th byte of a later file",
        [](auto& f) { return f[0] + "VORUN  _" + f[1].substr(8); }, [](auto& f) { return f[0].size() + 7; } },
    { "end byte right after an end byte",
        [](auto& f) { return f[0] + "\x1A" + f[1]; }, [](auto& f) { return f[0].size(); } },
    { "end byte inside a later prefix",
        [](auto& f) { return f[0] + "VORUN\x1A"; }, [](auto& f) { return f[0].size() + 5; } },
};

TEST_F(ReceiveTest, PrefixMismatchEndsTheRunBeforeTheByte)
{
    auto files = generate_stream_files(4, { 300, 200 });
    for (const auto& test : format_cases) {
        SCOPED_TRACE(test.name);
        VirtualPc fresh;
        SimulatedDevice sender;
        std::string stream = test.stream(files);
        sender.start_send(stream);
        fresh.plug(sender);
        RunResult result = run_transfer_loop(fresh, {});

        EXPECT_EQ(result.exit_status, -1);
        EXPECT_EQ(result.out, "*** Illegal data format.\r\n");
        EXPECT_TRUE(same_bytes(fresh.disk().bytes(backup_path), stream.substr(0, test.written(files))));
        EXPECT_EQ(fresh.screen().row(0), "*** Illegal data format.");
    }
}

TEST_F(ReceiveTest, LaterFileMayCarryAnyThreeBytesAfterItsPrefix)
{
    // The smallest first file, then "VORUN   " with 0x00, 0xFF and 'A' where the signature has "HED".
    std::string stream = std::string("VORUN   HED\x1A" "VORUN   ") + '\0' + "\xFF" "Abody\x1A";
    RunResult result = receive(stream);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_bytes(backup(), stream));
    EXPECT_EQ(result.out, totals_text(long(stream.size()), 2));
}

struct LineErrorCase {
    const char* name;
    uint8_t parity;
    std::function<void(SimulatedDevice&)> fault;
    std::function<void()> before_loop;
    const char* message;
    size_t written;
    uint16_t left_queued = 0; // entries behind the bad one when the loop ended
};

void busy_pc()
{
    // Interrupts held off across many characters: the USART overwrites
    // its unread byte and flags the overrun.
    uint16_t saved = interrupts_save_disable();
    wait_ms(150);
    interrupts_restore(saved);
}

const LineErrorCase line_error_cases[] = {
    { "parity", 1, [](SimulatedDevice& d) { d.parity_error_at(50); }, nullptr, "*** Receive error(8F).\r\n", 50 },
    { "framing", 0, [](SimulatedDevice& d) { d.framing_error_at(50); }, nullptr, "*** Receive error(A7).\r\n", 50 },
    // A real break: RxD low for 5 ms (over nine frames) from the device's first byte on,
    // 100 ms after the start, while the loop has not begun to take. The
    // first frame of zeros fails its stop bit before break detect rises and
    // is queued; the handler drops the frames after it, so the loop meets
    // it at the head of the queue, with the eight bytes that followed the
    // break behind it.
    { "break", 0, [](SimulatedDevice& d) { d.break_at(0, milliseconds(5)); }, [] { wait_ms(110); },
        "*** Receive error(A7).\r\n", 0, 8 },
    { "overrun", 0, [](SimulatedDevice&) {}, busy_pc, "*** Receive error(97).\r\n", 0 },
};

TEST_F(ReceiveTest, LineErrorEndsTheRunAndTheByteIsNotWritten)
{
    auto files = generate_stream_files(5, { 400 });
    for (const auto& test : line_error_cases) {
        SCOPED_TRACE(test.name);
        VirtualPc fresh;
        DeviceLine line;
        line.parity = test.parity ? CharacterFormat::parity_even : CharacterFormat::parity_none;
        SimulatedDevice sender(line);
        test.fault(sender);
        sender.start_send(files);
        fresh.plug(sender);
        LoopSetup setup;
        setup.parity = test.parity;
        setup.before_loop = test.before_loop;
        RunResult result = run_transfer_loop(fresh, setup);

        EXPECT_EQ(result.exit_status, -1);
        EXPECT_EQ(result.out, test.message);
        EXPECT_TRUE(same_bytes(fresh.disk().bytes(backup_path), files[0].substr(0, test.written)));
        EXPECT_EQ(fresh.screen().row(0) + "\r\n", test.message);
        EXPECT_EQ(rx_queue.count, test.left_queued);
    }
}

TEST_F(ReceiveTest, DeviceAtAnotherSpeedGivesFramingErrors)
{
    DeviceLine line;
    line.bits_per_second = 9600;
    SimulatedDevice slow(line);
    slow.start_send(generate_stream_files(6, { 100 }));
    pc.plug(slow);
    RunResult result = run_transfer_loop(pc, {});
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.out.substr(0, 21), "*** Receive error(A7)");
    EXPECT_TRUE(same_bytes(backup(), ""));
}

TEST_F(ReceiveTest, StopInsideAFileEndsAfterTheByteInHand)
{
    auto files = generate_stream_files(7, { 3000 });
    RunScript script;
    script.stop_presses = { milliseconds(500) };
    RunResult result = receive(files[0], {}, script);

    EXPECT_EQ(result.exit_status, 0);
    size_t size = backup().size();
    EXPECT_GT(size, 700u); // 0.4 s of the line at 1920 bytes a second
    EXPECT_LT(size, 800u);
    EXPECT_TRUE(same_bytes(backup(), files[0].substr(0, size)));
    EXPECT_EQ(result.out, totals_text(long(size), 0));
    EXPECT_EQ(status_row(), without_trailing_blank(totals_text(long(size), 0)));
    EXPECT_LT(result.ended_at, milliseconds(501));
}

TEST_F(ReceiveTest, StopInTheQuietWaitEndsAtItsNextTest)
{
    auto files = generate_stream_files(8, { 200 });
    RunScript script;
    script.stop_presses = { milliseconds(1050) };
    RunResult result = receive(files[0], {}, script);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_bytes(backup(), files[0]));
    EXPECT_EQ(result.out, totals_text(200, 1));
    EXPECT_GE(result.ended_at, milliseconds(1050));
    EXPECT_LT(result.ended_at, milliseconds(1150));
}

// With W1 the quiet wait polls at 0, 100, ... 1900 ms after the end byte;
// a STOP in the pause after the last poll ends the run with no look at
// the queue after it.
TEST_F(ReceiveTest, StopInTheLastPauseOfTheQuietWaitEndsWithoutAnotherLook)
{
    auto files = generate_stream_files(8, { 100 });
    LoopSetup setup;
    setup.verbose = 1;
    setup.file_wait_seconds = 1;
    RunScript script;
    script.stop_presses = { milliseconds(2100) }; // the end byte is in at about 150 ms
    RunResult result = receive(files[0], setup, script);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_bytes(backup(), files[0]));
    EXPECT_EQ(occurrences(result.console, "\rwait     0"), 20u);
    // The pause runs to its end.
    Time quiet = result.ended_at - device.last_byte_done_at();
    EXPECT_GE(quiet, milliseconds(2000));
    EXPECT_LT(quiet, milliseconds(2010));
}

TEST_F(ReceiveTest, NoTimeLimitInsideAFile)
{
    auto files = generate_stream_files(9, { 500 });
    device.silence_at(250, seconds(30));
    RunResult result = receive(files[0]);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_bytes(backup(), files[0]));
    EXPECT_EQ(result.out, totals_text(500, 1));
    EXPECT_GT(result.ended_at, seconds(34));
}

TEST_F(ReceiveTest, SilentDeviceInsideAFileIsWaitedForUntilStop)
{
    auto files = generate_stream_files(10, { 500 });
    device.silence_at(250);
    RunScript script;
    script.stop_presses = { seconds(60) };
    RunResult result = receive(files[0], {}, script);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_bytes(backup(), files[0].substr(0, 250)));
    EXPECT_EQ(result.out, totals_text(250, 0));
    EXPECT_GE(result.ended_at, seconds(60));
}

struct GapCase {
    const char* name;
    Time gap; // from the first file's end byte to the next file's start
    int files_stored;
};

// The quiet wait polls at 0, 100, ... 3900 ms after the end byte, each
// poll followed by 100 ms.
const GapCase gap_cases[] = {
    { "next file well within the wait", milliseconds(3000), 2 },
    { "next file during the last pause", milliseconds(3950), 2 },
    { "next file after the wait", milliseconds(4100), 1 },
};

TEST_F(ReceiveTest, NextFileCountsOnlyWhenItComesWithinTheWait)
{
    auto files = generate_stream_files(11, { 100, 100 });
    for (const auto& test : gap_cases) {
        SCOPED_TRACE(test.name);
        VirtualPc fresh;
        SimulatedDevice sender;
        DeviceSendSettings sending;
        sending.file_gap = test.gap;
        sender.start_send(files, sending);
        fresh.plug(sender);
        RunResult result = run_transfer_loop(fresh, {});

        EXPECT_EQ(result.exit_status, 0);
        size_t expected = test.files_stored == 2 ? 200 : 100;
        EXPECT_TRUE(same_bytes(fresh.disk().bytes(backup_path), join_stream(files).substr(0, expected)));
        EXPECT_EQ(result.out, totals_text(long(expected), test.files_stored));
        if (test.files_stored == 2) {
            // The wait began afresh after the second end byte, which the
            // loop saw at its next poll, up to 100 ms after it came.
            Time quiet = result.ended_at - sender.last_byte_done_at();
            EXPECT_GE(quiet, milliseconds(4000));
            EXPECT_LT(quiet, milliseconds(4110));
        }
    }
}

TEST_F(ReceiveTest, WriteFailureIsReportedOnStandardError)
{
    auto files = generate_stream_files(12, { 300 });
    pc.disk().set_free_space(100);
    RunResult result = receive(files[0]);

    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.err, "*** Write error: " + std::string(std::strerror(ENOSPC)) + "\r\n");
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_TRUE(same_bytes(backup(), files[0].substr(0, 100)));
    EXPECT_EQ(pc.screen().row(0), "*** Write error: " + std::string(std::strerror(ENOSPC)));
}

// A console that takes 0.3 ms a call: the loop takes 0.7 ms a byte and
// falls behind the line (0.52 ms a character), so only flow control keeps
// the receive queue from filling. Each call stays shorter than a
// character, so the USART is never overrun.
Pc98::Setup slow_console()
{
    Pc98::Setup setup;
    setup.costs.console_call = microseconds(300);
    setup.costs.console_byte = microseconds(10);
    return setup;
}

class SlowConsoleReceiveTest : public ReceiveTest {
protected:
    SlowConsoleReceiveTest()
        : ReceiveTest(slow_console())
    {
    }
};

TEST_F(SlowConsoleReceiveTest, FlowControlHoldsTheDeviceBack)
{
    auto files = generate_stream_files(13, { 3000 });
    RunResult result = receive(files[0]);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_bytes(backup(), files[0]));
    EXPECT_GT(device.xoffs_received(), 0u);
    EXPECT_EQ(device.xons_received(), device.xoffs_received());
}

// STOP while the loop handles an end byte, with the next stream file's
// first bytes already queued: the quiet wait ends at its first test, and
// nothing of the next file is taken.
TEST_F(SlowConsoleReceiveTest, StopWithAnEndByteInHandEndsTheBackupAtThatFile)
{
    auto files = generate_stream_files(15, { 30, 100 });
    DeviceSendSettings sending;
    sending.file_gap = 0;
    device.start_send(files, sending);
    pc.plug(device);
    // Every 10 us, a look at how many entries the loop has taken; STOP
    // once it has the end byte, within the console call that follows.
    struct TakeWatch {
        Pc98* machine;
        const uint8_t* last_read = nullptr;
        int taken = 0;
        void look()
        {
            if (rx_queue.read_pos != last_read && last_read != nullptr)
                ++taken;
            last_read = rx_queue.read_pos;
            if (taken == 30) {
                machine->press_stop();
                return;
            }
            machine->scheduler().after(microseconds(10), [this] { look(); });
        }
    };
    auto watch = std::make_shared<TakeWatch>(TakeWatch { &pc.machine() });
    pc.machine().scheduler().after(milliseconds(50), [watch] { watch->look(); });
    RunResult result = run_transfer_loop(pc, {});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(watch->taken, 30);
    EXPECT_TRUE(same_bytes(backup(), files[0]));
    EXPECT_EQ(result.out, totals_text(30, 1));
}

TEST_F(SlowConsoleReceiveTest, ByteLostToAFullQueueFailsTheRun)
{
    auto files = generate_stream_files(14, { 3000 });
    device.ignore_xoff();
    RunResult result = receive(files[0]);

    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.out, "*** Receive buffer overflow.\r\n");
    EXPECT_EQ(pc.screen().row(0), "*** Receive buffer overflow.");
    EXPECT_LT(backup().size(), files[0].size());
    EXPECT_TRUE(same_bytes(backup(), files[0].substr(0, backup().size())));
    EXPECT_GT(device.xoffs_received(), 0u);
}

}
