// talvek on a host's line whose far end does what real ones do: hands its
// characters over in bursts or all at once, keeps flowing after the PC's
// XOFF for as long as the kernels buffer, meets a host that stalls or is
// suspended, leaves bytes in the tty, or holds the PC off. Whatever the
// timing, the backup is byte for byte what the device sent and the status
// says so.
#include "bench/support/slow_fifo.h"
#include "sim/stream_generator.h"
#include "support/e2e.h"
#include "support/far_end.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string receive_heading = "受信：ＺAURUS to ＰC(";

std::string stream_of(uint32_t seed, std::vector<size_t> sizes) { return join_stream(generate_stream_files(seed, sizes)); }

// The backup file's taker reads 64 bytes every 100 ms: a third of the
// line's rate at 19200 bps.
constexpr SlowFifo::Pace a_third_of_the_line { 64, false };
// A taker that reads nothing until the pipe is full, then 256 bytes every
// 100 ms. The full pipe takes talvek's next write only once half of it has
// been read, so the write waits 0.7 s at least: talvek's queue fills and
// it holds the device while the rest of the stream arrives.
constexpr SlowFifo::Pace late_then_steady { 256, true };

// A backup into a slow FIFO: talvek is asked before it overwrites it.
struct SlowBackup {
    ExitStatus status;
    std::string out;
    std::string got;
};
// The device begins (`start`) once talvek shows its heading.
SlowBackup back_up_into_slow_fifo(
    const TempDir& dir, const std::string& tty, std::vector<std::string> options, const std::function<void()>& start)
{
    SlowFifo fifo(dir / "SLOW.YDR", late_then_steady);
    std::vector<std::string> args { "R", "SLOW.YDR", "/W1" };
    args.insert(args.end(), options.begin(), options.end());
    Spawn spawn = talvek(dir.path(), args, tty);
    spawn.input = "Y";
    Child backup(spawn);
    fifo.start_reading();
    backup.out().wait_for(receive_heading, generous);
    start();
    SlowBackup result;
    result.status = backup.wait();
    result.out = backup.out().text() + backup.err().text();
    result.got = fifo.finish();
    return result;
}

struct DrainCase {
    const char* name;
    bool whole_at_once; // through a tty's IXON; else 64-byte bursts
    std::vector<std::string> options;
};
void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }


class SlowlyDrainedBackup : public testing::TestWithParam<DrainCase> { };

TEST_P(SlowlyDrainedBackup, LosesNothingWhateverTheDeviceHandsOver)
{
    const DrainCase& c = GetParam();
    TempDir dir;
    std::string sent = stream_of(21, { 2600, 2400 });
    std::unique_ptr<IxonFarEnd> ixon;
    std::unique_ptr<PacedFarEnd> bursts;
    std::string tty;
    if (c.whole_at_once) {
        ixon = std::make_unique<IxonFarEnd>(sent);
        tty = ixon->path();
    } else {
        bursts = std::make_unique<PacedFarEnd>(PacedFarEnd::Settings { .burst = 64 });
        tty = bursts->path();
    }
    SlowBackup backup = back_up_into_slow_fifo(dir, tty, c.options, [&] {
        if (ixon)
            ixon->start();
        else
            bursts->play(sent);
    });
    EXPECT_EQ(backup.status.code, 0) << describe(backup.status) << "\n" << backup.out;
    EXPECT_TRUE(find_totals(backup.out, "完了")) << backup.out;
    EXPECT_TRUE(same_bytes(backup.got, sent));
    // The slow file held the device off.
    std::string flow = ixon ? ixon->flow() : bursts->state().from_talvek;
    EXPECT_NE(flow.find('\x13'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(HostLine, SlowlyDrainedBackup,
    testing::Values(DrainCase { "WholeStreamT32", true, { "/T32" } }, DrainCase { "WholeStreamT64", true, { "/T64" } },
        DrainCase { "WholeStreamDefault", true, {} }, DrainCase { "BurstsT32", false, { "/T32" } },
        DrainCase { "BurstsT64", false, { "/T64" } }, DrainCase { "BurstsDefault", false, {} }),
    [](const testing::TestParamInfo<DrainCase>& case_info) { return std::string(case_info.param.name); });

// The host process is held up (another process, a busy machine, kill
// -STOP) while the device goes on sending: what piled up in the tty goes
// on at the line's pace when it runs again.
class StalledHost : public testing::TestWithParam<int> { };

TEST_P(StalledHost, ABackupLosesNothing)
{
    TempDir dir;
    Device sender(dir.path(), "sender", { "send", "--files", "5000,4000", "--stream-out", dir / "sent" });
    Spawn spawn = talvek(dir.path(), { "R", "STALL.YDR", "/W1" }, sender.tty());
    spawn.terminal = true;
    Child backup(spawn);
    ASSERT_TRUE(backup.screen().wait_for("ﾊﾞｲﾄ", generous)) << backup.screen().text();
    backup.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    backup.signal(SIGCONT);
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 0) << describe(status) << "\n" << backup.out().text() << backup.err().text();
    EXPECT_TRUE(same_bytes(read_file(dir / "STALL.YDR").value_or(""), read_file(dir / "sent").value_or("?")));
    EXPECT_EQ(sender.wait().code, 0) << sender.summary();
    EXPECT_EQ(sender.report()["held_at_end"], "0");
}

INSTANTIATE_TEST_SUITE_P(HostLine, StalledHost, testing::Values(500, 3000),
    [](const testing::TestParamInfo<int>& case_info) { return std::to_string(case_info.param) + "ms"; });

namespace {

// A far end that writes the whole stream into the pty as fast as it takes
// it, then closes its side a second later (a device that hangs up).
class AllAtOnceThenClose {
public:
    explicit AllAtOnceThenClose(std::string stream)
        : m_stream(std::move(stream))
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            throw std::runtime_error("no pty");
        m_path = ::ptsname(m_master);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~AllAtOnceThenClose()
    {
        if (m_writer.joinable())
            m_writer.join();
        if (m_master >= 0)
            ::close(m_master);
    }
    const std::string& path() const { return m_path; }
    void start()
    {
        m_writer = std::thread([this] {
            size_t done = 0;
            auto give_up = std::chrono::steady_clock::now() + generous;
            while (done < m_stream.size() && std::chrono::steady_clock::now() < give_up) {
                ssize_t written = ::write(m_master, m_stream.data() + done, m_stream.size() - done);
                if (written > 0) {
                    done += size_t(written);
                    continue;
                }
                pollfd room { m_master, POLLOUT, 0 };
                ::poll(&room, 1, 100);
            }
            std::this_thread::sleep_for(1s);
            ::close(m_master);
            m_master = -1;
        });
    }

private:
    std::string m_stream;
    std::string m_path;
    int m_master = -1;
    std::thread m_writer;
};

struct HangUpCase {
    const char* name;
    std::vector<std::string> device; // talvek_device's options after "send"; empty: AllAtOnceThenClose
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class HangUp : public testing::TestWithParam<HangUpCase> { };

}

// Every byte the far end handed over before it hung up reaches the file:
// the kernel throws away what the tty still holds once the far end is
// gone, so talvek reads it all as it comes. The run fails (the line died),
// with the reason.
TEST_P(HangUp, WhatTheFarEndHandedOverIsKeptWhole)
{
    const HangUpCase& c = GetParam();
    TempDir dir;
    const std::string stream = stream_of(41, { 4096, 1024, 2048 });
    std::unique_ptr<Device> device;
    std::unique_ptr<AllAtOnceThenClose> far_end;
    std::string tty;
    if (c.device.empty()) {
        far_end = std::make_unique<AllAtOnceThenClose>(stream);
        tty = far_end->path();
    } else {
        write_file(dir / "sent", stream);
        std::vector<std::string> args = { "send", "--stream", dir / "sent" };
        args.insert(args.end(), c.device.begin(), c.device.end());
        device = std::make_unique<Device>(dir.path(), "sender", args);
        tty = device->tty();
    }
    Child backup(talvek(dir.path(), { "R", "B.YDR", "/W1" }, tty));
    ASSERT_TRUE(backup.out().wait_for(receive_heading, generous)) << backup.out().text();
    if (far_end)
        far_end->start();
    ExitStatus status = backup.wait();
    backup.err().wait_closed(generous);
    EXPECT_EQ(status.code, 255) << describe(status) << "\n" << backup.out().text() << backup.err().text();
    EXPECT_NE(backup.err().text().find(tty + ": the serial device hung up"), std::string::npos) << backup.err().text();
    EXPECT_TRUE(same_bytes(read_file(dir / "B.YDR").value_or(""), stream));
}

INSTANTIATE_TEST_SUITE_P(HostLine, HangUp,
    testing::Values(HangUpCase { "bursts_of_4096", { "--burst", "4096", "--hang-up-at", "7168" } },
        HangUpCase { "bursts_of_1024", { "--burst", "1024", "--hang-up-at", "7168" } },
        HangUpCase { "all_at_once_then_closed", {} }),
    [](const testing::TestParamInfo<HangUpCase>& test) { return std::string(test.param.name); });

// A run that fails while talvek's XOFF holds the device lets the device
// go; what the device then sent into the tty, and anything else lying
// there, is no part of the next run, which backs up exactly what is sent.
TEST(HostLine, AFailedRunReleasesTheDeviceAndTheNextRunIgnoresWhatLayInTheTty)
{
    TempDir dir;
    PacedFarEnd device({});
    device.put_stale("left over from an earlier exchange");
    {
        SlowFifo fifo(dir / "FIRST.YDR", a_third_of_the_line);
        Spawn spawn = talvek(dir.path(), { "R", "FIRST.YDR", "/W1" }, device.path());
        spawn.input = "Y";
        Child backup(spawn);
        ASSERT_TRUE(backup.out().wait_for(receive_heading, generous)) << backup.out().text();
        device.play(stream_of(31, { 7000 }));
        // Nobody reads the FIFO: it fills, the queue fills, talvek holds
        // the device off; then the reader goes and talvek's write fails.
        ASSERT_TRUE(device.wait([](const auto& state) { return state.held; }, generous)) << backup.out().text();
        fifo.stop_reading();
        ExitStatus status = backup.wait();
        EXPECT_EQ(status.code, 255) << describe(status) << "\n" << backup.out().text() << backup.err().text();
    }
    EXPECT_FALSE(device.state().held) << "talvek left the device held";
    ASSERT_TRUE(device.wait([](const auto& state) { return state.sent == state.to_send; }, generous));

    std::string second = stream_of(32, { 1500, 700 });
    Child backup(talvek(dir.path(), { "R", "SECOND.YDR", "/W1" }, device.path()));
    ASSERT_TRUE(backup.out().wait_for(receive_heading, generous)) << backup.out().text();
    device.play(second);
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 0) << describe(status) << "\n" << backup.out().text() << backup.err().text();
    EXPECT_TRUE(same_bytes(read_file(dir / "SECOND.YDR").value_or(""), second));
}

// A device that holds a restore with its XOFF: the person is told why,
// once, and STOP (Ctrl-C) still ends the run.
TEST(HostLine, ARestoreHeldByTheDeviceSaysWhyAndStopStillEndsIt)
{
    TempDir dir;
    write_file(dir / "BACKUP.YDR", stream_of(41, { 3000 }));
    PacedFarEnd device({ .xoff_after = 400 });
    Spawn spawn = talvek(dir.path(), { "S", "BACKUP.YDR", "/W1" }, device.path());
    spawn.terminal = true;
    Child restore(spawn);
    const std::string note = "the device holds the line (XOFF); waiting (STOP ends the run)";
    ASSERT_TRUE(restore.screen().wait_for(note, generous)) << restore.screen().text();
    EXPECT_TRUE(restore.running());
    restore.write_input("\x03");
    ExitStatus status = restore.wait();
    EXPECT_EQ(status.code, 0) << describe(status);
    EXPECT_TRUE(find_totals(restore.out().text(), "中断")) << restore.out().text();
    std::string screen = restore.screen().text();
    EXPECT_EQ(screen.find(note), screen.rfind(note)) << "told once: " << screen;
}

}
