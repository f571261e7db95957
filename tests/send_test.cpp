// The send loop on the virtual PC-9801 with the simulated device in its
// all-data receive: what the device stores, what the screen shows, the
// pacing, the pause after each stream file, and how each kind of run ends.
#include "comm/com.h"
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "support/script_peer.h"
#include "support/transfer_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string backup_path = "A:\\BACKUP.YDR";

std::string repeated(const std::string& text, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

class SendTest : public ::testing::Test {
protected:
    RunResult send(const std::string& backup, LoopSetup setup = {}, const RunScript& script = {},
        const DeviceReceiveSettings& receiving = {})
    {
        pc.disk().put(backup_path, backup);
        device.start_receive(receiving);
        pc.plug(device);
        setup.mode = 'S';
        return run_transfer_loop(pc, setup, script);
    }

    std::string status_row() { return pc.screen().row(pc.screen().cursor_row()); }

    VirtualPc pc;
    SimulatedDevice device;
};

TEST_F(SendTest, DeviceStoresEveryStreamFile)
{
    auto files = generate_stream_files(21, { 3000, 40, 700 });
    RunResult result = send(join_stream(files));

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(result.stuck);
    EXPECT_EQ(device.stored_files(), files);
    EXPECT_THAT(device.problems(), IsEmpty());
    EXPECT_GT(device.xoffs_sent(), 0u); // the device stores slower than the line brings
    EXPECT_EQ(result.out, totals_text(3740, 3));
    EXPECT_THAT(result.err, IsEmpty());
    EXPECT_EQ(status_row(), without_trailing_blank(totals_text(3740, 3)));
    // Each file is drained and followed by the two-second pause.
    EXPECT_GT(result.ended_at, seconds(6));
}

TEST_F(SendTest, EmptyBackupSendsNothing)
{
    for (int verbose : { 0, 1 }) {
        SCOPED_TRACE(verbose);
        VirtualPc fresh;
        SimulatedDevice receiver;
        receiver.start_receive();
        fresh.plug(receiver);
        fresh.disk().put(backup_path, "");
        LoopSetup setup;
        setup.mode = 'S';
        setup.verbose = uint16_t(verbose);
        RunResult result = run_transfer_loop(fresh, setup);

        EXPECT_EQ(result.exit_status, 0);
        std::string start = verbose ? "\rReady" : "\r" + repeated(sjis::empty_cell, 30) + "\r";
        EXPECT_EQ(result.console, start + clear_line);
        EXPECT_EQ(result.out, totals_text(0, 0));
        EXPECT_THAT(receiver.received(), IsEmpty());
    }
}

TEST_F(SendTest, LastFileWithoutEndByteGetsOneUncounted)
{
    auto files = generate_stream_files(22, { 300, 200 });
    std::string backup = join_stream(files);
    backup.pop_back();
    RunResult result = send(backup);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(device.stored_files(), files);
    EXPECT_EQ(result.out, totals_text(499, 2));
}

TEST_F(SendTest, FileEndingWithEndByteGetsNothingAdded)
{
    auto files = generate_stream_files(23, { 300 });
    RunResult result = send(files[0]);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(same_bytes(device.received(), files[0]));
    EXPECT_EQ(result.out, totals_text(300, 1));
}

TEST_F(SendTest, CutInsideAPrefixFailsAtTheSuppliedEndByte)
{
    auto files = generate_stream_files(24, { 300 });
    RunResult result = send(files[0] + "VORUN");

    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.out, "*** Illegal data format.\r\n");
    EXPECT_EQ(pc.screen().row(0), "*** Illegal data format.");
    EXPECT_THAT(device.stored_files(), ElementsAre(files[0]));
    EXPECT_EQ(device.received().find('\x1A', 300), std::string::npos);
}

TEST_F(SendTest, PrefixMismatchIsNotSent)
{
    auto files = generate_stream_files(25, { 300, 200 });
    std::string backup = files[0] + "VORUN  _" + files[1].substr(8);
    RunResult result = send(backup);

    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.out, "*** Illegal data format.\r\n");
    EXPECT_THAT(device.stored_files(), ElementsAre(files[0]));
    // After the first file, no further than the byte before the mismatch.
    EXPECT_EQ(std::string("VORUN  ").rfind(device.received().substr(300), 0), 0u);
}

struct BarCase {
    const char* name;
    size_t size;   // of the one stream file
    bool end_byte; // the backup ends with it
    size_t cells;
};

const BarCase bar_cases[] = {
    { "3000 bytes: a cell every 101 passes", 3000, true, 29 },
    { "20 bytes: a cell every pass", 20, true, 20 },
    { "20 bytes and a supplied end byte", 21, false, 21 },
    { "30 bytes: a cell every second pass", 30, true, 15 },
};

TEST_F(SendTest, ProgressBarFillsOneCellEverySizeOver30PlusOnePasses)
{
    for (const auto& test : bar_cases) {
        SCOPED_TRACE(test.name);
        VirtualPc fresh;
        SimulatedDevice receiver;
        receiver.start_receive();
        fresh.plug(receiver);
        std::string backup = generate_stream_files(26, { test.size })[0];
        if (!test.end_byte)
            backup.pop_back();
        fresh.disk().put(backup_path, backup);
        LoopSetup setup;
        setup.mode = 'S';
        RunResult result = run_transfer_loop(fresh, setup);

        ASSERT_EQ(result.exit_status, 0);
        EXPECT_EQ(occurrences(result.console, sjis::full_cell), test.cells);
        EXPECT_EQ(status_line_before(result.console, clear_line),
            repeated(sjis::full_cell, test.cells) + repeated(sjis::empty_cell, 30 - test.cells));
    }
}

TEST_F(SendTest, VerboseCountersAndTheirColumns)
{
    auto files = generate_stream_files(27, { 100 });
    LoopSetup setup;
    setup.verbose = 1;
    RunResult result = send(files[0], setup);
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.console.rfind("\rReady", 0), 0u);

    // The first pass: an empty queue, byte 1 of 100.
    std::string first = sjis::sending + "     0" + sjis::slash + "     1" + sjis::slash + "0" + sjis::slash + "1(1%)";
    EXPECT_EQ(status_line_at(result.console, "(1%)"), first);
    // "\rsend %5u" covers exactly the ten columns of "送信 " and its count.
    EXPECT_EQ(status_line_at(result.console, "\rsend ", 5),
        "send     0" + sjis::slash + "     1" + sjis::slash + "0" + sjis::slash + "1(1%)");
    // 100 % comes with the last byte read, once; "wait" and then "idle"
    // (over the first four columns) follow it.
    EXPECT_EQ(occurrences(result.console, "(100%)"), 1u);
    std::string tail = sjis::slash + "   100" + sjis::slash + "0" + sjis::slash + "100(100%)";
    EXPECT_EQ(status_line_before(result.console, "\ridle"), "wait     0" + tail);
    EXPECT_EQ(status_line_at(result.console, "\ridle"), "idle     0" + tail);
}

// Samples the driver's transmit queue throughout a run.
struct QueuePeak {
    uint16_t peak = 0;
    void watch(Scheduler& scheduler)
    {
        scheduler.after(microseconds(50), [this, &scheduler] {
            peak = std::max(peak, tx_queue.count);
            watch(scheduler);
        });
    }
};

struct LimitCase {
    uint16_t queue_size;
    uint16_t limit;
};

const LimitCase limit_cases[] = { { 32, 28 }, { 1024, 921 }, { 7282, 6553 }, { 32767, 29490 } };

TEST_F(SendTest, TransmitQueueHoldsAtMostNineTenthsOfItsSizeAndOneByte)
{
    for (const auto& test : limit_cases) {
        SCOPED_TRACE(test.queue_size);
        VirtualPc fresh;
        SimulatedDevice receiver;
        receiver.start_receive();
        fresh.plug(receiver);
        // Long enough for the queue to fill while the device takes its share.
        auto files = generate_stream_files(28, { size_t(test.limit) * 11 / 10 + 200 });
        fresh.disk().put(backup_path, files[0]);
        auto peak = std::make_shared<QueuePeak>();
        peak->watch(fresh.machine().scheduler());
        LoopSetup setup;
        setup.mode = 'S';
        setup.queue_size = test.queue_size;
        setup.file_wait_seconds = 1;
        RunResult result = run_transfer_loop(fresh, setup);

        ASSERT_EQ(result.exit_status, 0);
        EXPECT_EQ(peak->peak, test.limit + 1);
        EXPECT_EQ(receiver.stored_files(), files);
    }
}

struct StopCase {
    const char* name;
    std::vector<size_t> sizes;
    uint32_t storage_rate;
    Time stop;
    int files_counted;
    bool after_pause;
    bool queue_dropped; // bytes were still queued: the driver's queues are reset
};

const StopCase stop_cases[] = {
    { "while pacing: queued bytes are not counted", { 3000 }, 1200, milliseconds(500), 0, false, true },
    { "in the drain: that file is not counted", { 500 }, 100, seconds(1), 0, false, true },
    { "in the pause: counted once the pause is over", { 100, 100 }, 1200, seconds(1), 1, true, false },
};

// The reset rewrites the command byte, which nothing else does here once
// the port is open.
size_t command_writes_from(const std::vector<BusAccess>& trace, Time from)
{
    return size_t(std::count_if(trace.begin(), trace.end(), [from](const BusAccess& access) {
        return access.time >= from && access.write && access.port == 0x32;
    }));
}

TEST_F(SendTest, StopEndsTheRunWithWhatTheDeviceWasGiven)
{
    for (const auto& test : stop_cases) {
        SCOPED_TRACE(test.name);
        VirtualPc fresh;
        SimulatedDevice receiver;
        DeviceReceiveSettings receiving;
        receiving.storage_rate = test.storage_rate;
        receiver.start_receive(receiving);
        fresh.plug(receiver);
        auto files = generate_stream_files(29, test.sizes);
        fresh.disk().put(backup_path, join_stream(files));
        LoopSetup setup;
        setup.mode = 'S';
        RunScript script;
        script.stop_presses = { test.stop };
        fresh.machine().set_trace(true);
        RunResult result = run_transfer_loop(fresh, setup, script);

        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(command_writes_from(fresh.machine().trace(), test.stop), test.queue_dropped ? 1u : 0u);
        // The total leaves out what was still queued: it is what the
        // device got, the two characters the USART still sent included.
        size_t total = std::stoul(result.out);
        EXPECT_EQ(result.out, totals_text(long(total), test.files_counted));
        EXPECT_EQ(total, receiver.received().size());
        EXPECT_TRUE(fresh.machine().usart().txempty_output());
        EXPECT_LT(total, join_stream(files).size());
        if (test.after_pause) {
            EXPECT_EQ(receiver.stored_files(), std::vector<std::string>(files.begin(), files.begin() + 1));
            EXPECT_GE(result.ended_at, seconds(2));
        } else {
            EXPECT_THAT(receiver.stored_files(), IsEmpty());
            EXPECT_LT(result.ended_at, test.stop + milliseconds(1));
        }
    }
}

TEST_F(SendTest, StopWithTheSuppliedEndByteQueuedCountsOnlyFileBytes)
{
    // The device holds the line from the start, so the whole file and the
    // supplied end byte are still queued when STOP comes.
    ScriptPeer peer;
    pc.plug(peer);
    pc.disk().put(backup_path, "VORUN   HEDabc");
    LoopSetup setup;
    setup.mode = 'S';
    setup.before_loop = [&peer] {
        peer.send_now(0x13);
        wait_ms(2);
    };
    RunScript script;
    script.stop_presses = { milliseconds(20) };
    RunResult result = run_transfer_loop(pc, setup, script);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_THAT(peer.received(), IsEmpty());
    EXPECT_EQ(result.out, totals_text(0, 0));
}

TEST_F(SendTest, ReadFailureIsNoEndOfTheFile)
{
    auto files = generate_stream_files(30, { 300 });
    pc.disk().put(backup_path, files[0]);
    pc.disk().entry(backup_path).read_fails_at = 50;
    device.start_receive();
    pc.plug(device);
    LoopSetup setup;
    setup.mode = 'S';
    RunResult result = run_transfer_loop(pc, setup);

    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.err, "*** Read error: " + std::string(std::strerror(EIO)) + "\r\n");
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_EQ(pc.screen().row(0), "*** Read error: " + std::string(std::strerror(EIO)));
    // No end byte was made up for the part that was read.
    EXPECT_THAT(device.stored_files(), IsEmpty());
    EXPECT_EQ(device.received().find('\x1A'), std::string::npos);
}

}
