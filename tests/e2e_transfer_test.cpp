// talvek on a real line: the device simulator on a pty at 19200 bps, talvek
// attached to it with /P, each run in a fresh folder and, where a person
// would have one, a terminal of its own. What counts is what the device
// and the files got, what the person was told, the exit status, and that
// the line's and the terminal's settings are as they were.
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string receive_heading = "受信：ＺAURUS to ＰC(";
const std::string send_heading = "送信：ＰC(";

}

TEST(EndToEnd, ABackupAndItsRestoreGiveTheDeviceBackExactlyWhatItSent)
{
    TempDir dir;
    Device sender(dir.path(), "sender", { "send", "--files", "1800,600,900", "--seed", "11", "--stream-out", dir / "sent" });
    ASSERT_FALSE(sender.tty().empty()) << sender.summary();
    Spawn spawn = talvek(dir.path(), { "R", "BACKUP.YDR", "/W1" }, sender.tty());
    spawn.terminal = true;
    Child backup(spawn);
    ExitStatus status = backup.wait();
    ASSERT_EQ(status.code, 0) << describe(status) << "\n" << backup.out().text() << backup.err().text();
    std::string out = backup.out().text();
    EXPECT_NE(out.find(receive_heading + "BACKUP.YDR)"), std::string::npos) << out;
    auto totals = find_totals(out, "完了");
    ASSERT_TRUE(totals && totals->seconds) << out;
    EXPECT_EQ(totals->bytes, 3300);
    EXPECT_EQ(totals->files, 3);
    std::string sent = read_file(dir / "sent").value();
    EXPECT_TRUE(same_bytes(read_file(dir / "BACKUP.YDR").value_or(""), sent));
    EXPECT_EQ(sender.wait().code, 0) << sender.summary();
    expect_line_restored(sender);
    expect_terminal_restored(backup, status);

    // The device stores at less than a third of the line's rate: even a
    // busy host that sends at half its pace fills the device's buffer, and
    // the device holds talvek off.
    Device receiver(dir.path(), "receiver", { "receive", "--storage-rate", "600", "--store", dir / "restored" });
    spawn = talvek(dir.path(), { "S", "BACKUP.YDR", "/W1" }, receiver.tty());
    spawn.terminal = true;
    Child restore(spawn);
    status = restore.wait();
    ASSERT_EQ(status.code, 0) << describe(status) << "\n" << restore.out().text() << restore.err().text();
    out = restore.out().text();
    EXPECT_NE(out.find(send_heading + "BACKUP.YDR) to ＺAURUS"), std::string::npos) << out;
    totals = find_totals(out, "完了");
    ASSERT_TRUE(totals && totals->seconds) << out;
    EXPECT_EQ(totals->bytes, 3300);
    EXPECT_EQ(totals->files, 3);
    EXPECT_EQ(receiver.wait().code, 0) << receiver.summary();
    EXPECT_TRUE(same_bytes(read_file(dir / "restored").value_or(""), sent));
    auto report = receiver.report();
    EXPECT_NE(report["xoff_sent"], "0") << receiver.summary();
    EXPECT_EQ(report["xoff_sent"], report["xon_sent"]) << receiver.summary();
    EXPECT_EQ(report["lost_bytes"], "0");
    expect_line_restored(receiver);
    expect_terminal_restored(restore, status);
}

TEST(EndToEnd, CtrlCDuringAReceiveStopsItAndTheFileKeepsWhatArrived)
{
    TempDir dir;
    BackupOnTerminal run(dir);
    // Once bytes are coming in, the person presses Ctrl-C.
    ASSERT_TRUE(run.taking_bytes());
    run.backup.write_input("\x03");
    ExitStatus status = run.backup.wait();
    EXPECT_EQ(status.code, 0) << describe(status);

    expect_stopped_backup(run.backup.out().text(), run.file, run.sent);
    run.sender.wait();
    expect_line_restored(run.sender);
    expect_terminal_restored(run.backup, status);
}

TEST(EndToEnd, ADeviceThatVanishesMidStreamEndsTheRunWithAnErrorNotAHang)
{
    TempDir dir;
    Device sender(dir.path(), "sender",
        { "send", "--files", "3000,1000", "--hang-up-at", "1500", "--stream-out", dir / "sent" });
    Spawn spawn = talvek(dir.path(), { "R", "CUT.YDR", "/W1" }, sender.tty());
    spawn.terminal = true;
    Child backup(spawn);
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 255) << describe(status);
    std::string out = backup.out().text() + backup.err().text();
    EXPECT_NE(out.find("*** "), std::string::npos) << out;
    EXPECT_NE(out.find("異常終了"), std::string::npos) << out;
    // Everything before the cable was pulled is in the file, and the file
    // was closed: its bytes are all there.
    EXPECT_TRUE(same_bytes(read_file(dir / "CUT.YDR").value_or(""), read_file(dir / "sent").value().substr(0, 1500)));
    EXPECT_EQ(sender.wait().code, 0) << sender.summary();
    EXPECT_EQ(sender.report()["hung_up"], "1");
    expect_terminal_restored(backup, status);
}

TEST(EndToEnd, ASecondTalvekOnTheSameDeviceIsRefusedAndTheFirstRunsOn)
{
    TempDir dir;
    Device device(dir.path(), "device", { "receive" });
    Child first(talvek(dir.path(), { "R", "FIRST.YDR" }, device.tty()));
    ASSERT_TRUE(first.out().wait_for(receive_heading, generous)) << first.out().text() << first.err().text();

    Child second(talvek(dir.path(), { "R", "SECOND.YDR" }, device.tty()));
    ExitStatus status = second.wait();
    EXPECT_EQ(status.code, 1) << describe(status);
    EXPECT_NE(second.out().text().find("*** "), std::string::npos) << second.out().text();
    struct stat info {};
    EXPECT_NE(::stat((dir / "SECOND.YDR").c_str(), &info), 0) << "the refused run made its file";
    EXPECT_TRUE(first.running());

    first.signal(SIGINT);
    status = first.wait();
    EXPECT_EQ(status.code, 0) << describe(status);
    EXPECT_TRUE(find_totals(first.out().text(), "中断")) << first.out().text();
    device.wait();
    auto report = device.report();
    EXPECT_EQ(report["pc_opens"], "1") << device.summary();
    expect_line_restored(device);
}

// A backup into a FIFO whose reader falls behind: talvek's write blocks,
// its receive queue fills, its driver sends XOFF, the device pauses, and
// nothing is lost. The reader holds back until the device has stopped.
TEST(EndToEnd, ASlowlyReadFifoHoldsTheDeviceOffWithXoffAndNothingIsLost)
{
    TempDir dir;
    std::string fifo = dir / "SLOW.YDR";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader's end, opened first so talvek's opening does not wait;
    // a writer of the test's own lets talvek's look at the existing file
    // (it opens it for reading) come back at once.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int holder = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);

    Device sender(dir.path(), "sender", { "send", "--files", "5000,3000", "--stream-out", dir / "sent" });
    // The FIFO exists, so talvek asks before it overwrites it.
    Spawn spawn = talvek(dir.path(), { "R", "SLOW.YDR", "/W1" }, sender.tty());
    spawn.input = "Y";
    Child backup(spawn);

    std::string got;
    auto give_up = std::chrono::steady_clock::now() + generous;
    auto read_some = [&] {
        char buffer[65536];
        ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, size_t(n));
        return n > 0;
    };
    // The reader holds back until the device says the XOFF has stopped it:
    // by then the FIFO is full and the receive queue above its high mark.
    EXPECT_TRUE(sender.child().err().wait_for("held by XOFF after ", generous)) << sender.summary();
    while (std::chrono::steady_clock::now() < give_up) {
        if (!read_some()) {
            if (!backup.running() && !read_some())
                break;
            std::this_thread::sleep_for(10ms);
        }
    }
    ::close(holder);
    ::close(reader);
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 0) << describe(status) << "\n" << backup.out().text() << backup.err().text();
    EXPECT_TRUE(find_totals(backup.out().text(), "完了")) << backup.out().text();
    EXPECT_TRUE(same_bytes(got, read_file(dir / "sent").value()));
    EXPECT_EQ(sender.wait().code, 0) << sender.summary();
    auto report = sender.report();
    EXPECT_NE(report["xoff_received"], "0") << sender.summary();
    EXPECT_NE(report["xon_received"], "0") << sender.summary();
    EXPECT_EQ(report["held_at_end"], "0");
    expect_line_restored(sender);
}
