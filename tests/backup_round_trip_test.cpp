// A whole backup and restore: device A sends its data, a receive run writes
// the backup file, a send run plays it to device B, and B must store what A
// sent.
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "support/transfer_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::IsEmpty;

const std::string backup_path = "A:\\BACKUP.YDR";

TEST(BackupRoundTrip, DeviceBStoresExactlyWhatDeviceASent)
{
    auto files = generate_stream_files(41, { 2500, 9, 600, 1200 });
    std::string stream = join_stream(files);
    ASSERT_NE(stream.find('\0', 11), std::string::npos);
    ASSERT_NE(stream.find('\xFF'), std::string::npos);

    VirtualPc pc;
    SimulatedDevice a;
    a.start_send(files);
    pc.plug(a);
    RunResult received = run_transfer_loop(pc, {});
    ASSERT_EQ(received.exit_status, 0);
    EXPECT_TRUE(same_bytes(pc.disk().bytes(backup_path), stream));
    EXPECT_EQ(received.out, totals_text(4309, 4));

    SimulatedDevice b;
    b.start_receive();
    pc.plug(b);
    LoopSetup sending;
    sending.mode = 'S';
    RunResult sent = run_transfer_loop(pc, sending);
    ASSERT_EQ(sent.exit_status, 0);
    EXPECT_EQ(b.stored_files(), files);
    EXPECT_THAT(b.problems(), IsEmpty());
    EXPECT_EQ(b.unfinished_file(), "");
    EXPECT_EQ(sent.out, totals_text(4309, 4));
}

struct CutCase {
    const char* name;
    size_t cut;          // bytes of the second file that the device sent
    int16_t send_result;
    size_t files_stored; // by device B
};

const CutCase cut_cases[] = {
    { "after the prefix: the send run closes the file", 50, 0, 2 },
    { "inside the prefix: the supplied end byte fails", 5, -1, 1 },
};

TEST(BackupRoundTrip, StreamCutOffAndStoppedIsRestoredAsFarAsItCan)
{
    auto files = generate_stream_files(42, { 300, 200 });
    for (const auto& test : cut_cases) {
        SCOPED_TRACE(test.name);
        VirtualPc pc;
        SimulatedDevice a;
        a.cut_at(300 + test.cut);
        a.start_send(files);
        pc.plug(a);
        RunScript stop;
        stop.stop_presses = { seconds(10) };
        RunResult received = run_transfer_loop(pc, {}, stop);
        ASSERT_EQ(received.exit_status, 0);
        std::string backup = join_stream(files).substr(0, 300 + test.cut);
        EXPECT_TRUE(same_bytes(pc.disk().bytes(backup_path), backup));
        EXPECT_EQ(received.out, totals_text(long(backup.size()), 1));

        SimulatedDevice b;
        b.start_receive();
        pc.plug(b);
        LoopSetup sending;
        sending.mode = 'S';
        RunResult sent = run_transfer_loop(pc, sending);
        EXPECT_EQ(sent.exit_status, test.send_result);
        ASSERT_EQ(b.stored_files().size(), test.files_stored);
        EXPECT_EQ(b.stored_files()[0], files[0]);
        if (test.files_stored == 2) {
            EXPECT_EQ(b.stored_files()[1], backup.substr(300) + "\x1A");
            EXPECT_EQ(sent.out, totals_text(long(backup.size()), 2));
        } else {
            EXPECT_EQ(sent.out, "*** Illegal data format.\r\n");
        }
    }
}

}
