// The simulated device's all-data receive as a PC meets it: the storing
// pause that catches a PC that does not wait between files, its own check
// of the stream, its input buffer and flow control, and its line speed.
#include "comm/com.h"
#include "machine/services.h"
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "support/transfer_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string backup_path = "A:\\BACKUP.YDR";

// A send run of `backup` to a device in its all-data receive.
RunResult send_to(SimulatedDevice& device, const std::string& backup, LoopSetup setup = {})
{
    VirtualPc pc;
    pc.disk().put(backup_path, backup);
    pc.plug(device);
    setup.mode = 'S';
    return run_transfer_loop(pc, setup);
}

TEST(DeviceReceive, PcThatDoesNotPauseBetweenFilesLosesTheNextOnesStart)
{
    auto files = generate_stream_files(51, { 300, 2000 });
    for (int wait : { 0, 1 }) {
        SCOPED_TRACE(wait);
        SimulatedDevice device;
        device.start_receive();
        LoopSetup setup;
        setup.file_wait_seconds = int16_t(wait);
        RunResult result = send_to(device, join_stream(files), setup);
        ASSERT_EQ(result.exit_status, 0);
        if (wait == 0) {
            EXPECT_THAT(device.stored_files(), ElementsAre(files[0]));
            EXPECT_GT(device.lost_bytes(), 0u);
            EXPECT_THAT(device.problems(), testing::Contains(HasSubstr("lost while stream file 1")));
        } else {
            EXPECT_EQ(device.stored_files(), files);
            EXPECT_EQ(device.lost_bytes(), 0u);
            EXPECT_THAT(device.problems(), IsEmpty());
        }
    }
}

struct CheckCase {
    const char* name;
    std::string stream;
    size_t stored;
    const char* problem;
};

TEST(DeviceReceive, StoresOnlyStreamFilesWithTheirPrefix)
{
    auto files = generate_stream_files(52, { 200, 100 });
    const CheckCase cases[] = {
        { "later prefix wrong", files[0] + "VORUN  X" + files[1].substr(8), 1, "stream file 2: byte 8 is 'X', not ' '" },
        { "first byte wrong", "W" + files[0].substr(1), 0, "stream file 1: byte 1 is 'W', not 'V'" },
        { "file shorter than its prefix", files[0] + "VORUN\x1A" + files[1], 2, "stream file 2: byte 6 is 0x1A, not ' '" },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        SimulatedDevice device;
        device.start_receive();
        // Played by the driver alone: the send loop would stop at the fault.
        LoopSetup setup;
        setup.before_loop = [&test] {
            for (char byte : test.stream) {
                while (com_put(uint8_t(byte)) != com_done)
                    wait_ms(1);
                if (byte == '\x1A') {
                    QueueStatus status {};
                    do
                        com_queue_status(&status);
                    while (status.tx_count != 0);
                    wait_ms(1000);
                }
            }
        };
        RunResult result = send_to(device, "", setup);
        ASSERT_EQ(result.exit_status, 0);
        EXPECT_EQ(device.stored_files().size(), test.stored);
        EXPECT_THAT(device.problems(), ElementsAre(test.problem));
    }
}

TEST(DeviceReceive, WithoutItsFlowControlTheInputBufferOverruns)
{
    auto files = generate_stream_files(53, { 3000 });
    for (bool flow : { true, false }) {
        SCOPED_TRACE(flow);
        SimulatedDevice device;
        DeviceReceiveSettings receiving;
        receiving.flow_control = flow;
        device.start_receive(receiving);
        RunResult result = send_to(device, files[0]);
        ASSERT_EQ(result.exit_status, 0);
        EXPECT_LE(device.buffer_peak(), receiving.buffer_size);
        if (flow) {
            EXPECT_EQ(device.stored_files(), files);
            EXPECT_EQ(device.overrun_bytes(), 0u);
            EXPECT_GT(device.xoffs_sent(), 0u);
        } else {
            EXPECT_THAT(device.stored_files(), IsEmpty());
            EXPECT_GT(device.overrun_bytes(), 0u);
            EXPECT_THAT(device.problems(), ElementsAre("input buffer overrun in stream file 1"));
        }
    }
}

TEST(DeviceReceive, AnUnfinishedFileHoldsOnlyTheBytesStoredSoFar)
{
    // A file's start sent faster than the device stores it, and the run
    // ended while bytes still wait in its input buffer.
    std::string start = generate_stream_files(55, { 500 })[0].substr(0, 80);
    SimulatedDevice device;
    device.start_receive();
    LoopSetup setup;
    setup.before_loop = [&start] {
        for (char byte : start)
            while (com_put(uint8_t(byte)) != com_done)
                wait_ms(1);
        QueueStatus status {};
        do
            com_queue_status(&status);
        while (status.tx_count != 0);
    };
    RunResult result = send_to(device, "", setup);
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_EQ(device.received(), start);
    std::string stored = device.unfinished_file();
    EXPECT_GT(stored.size(), 0u);
    EXPECT_LT(stored.size(), start.size());
    EXPECT_EQ(stored, start.substr(0, stored.size()));
}

TEST(DeviceReceive, CannotReadAPcAtAnotherSpeed)
{
    DeviceLine line;
    line.bits_per_second = 9600;
    SimulatedDevice device(line);
    device.start_receive();
    RunResult result = send_to(device, generate_stream_files(54, { 100 })[0]);
    EXPECT_EQ(result.exit_status, 0); // the PC cannot tell
    EXPECT_EQ(device.line_errors(), 100u);
    EXPECT_THAT(device.stored_files(), IsEmpty());
    EXPECT_THAT(device.received(), IsEmpty());
    EXPECT_THAT(device.problems(), ElementsAre(HasSubstr("could not be read")));
}

}
