// Faults of the host around a talvek run: the serial device going away,
// termination signals in each phase of a run, a backup file that cannot be
// read and a disk that cannot take a short backup. Each run must end by
// itself with its message and exit status, the file closed with what it
// should hold, and the terminal and the line given back as they were.
#include "support/e2e.h"
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "support/tty_cable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string hung_up = ": the serial device hung up";

std::string stream_of(const std::vector<size_t>& sizes, uint32_t seed = 5)
{
    return join_stream(generate_stream_files(seed, sizes));
}

// A receiving device that takes what talvek sends on a pty of the test's
// own and pulls its cable (closes the pty) once `cut_after` bytes are in.
class VanishingReceiver {
public:
    explicit VanishingReceiver(size_t cut_after)
        : m_cut_after(cut_after)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0
            || ::ptsname_r(m_master, name, sizeof name) != 0)
            throw std::runtime_error("cannot make a pty");
        m_tty = name;
        // Held until the cut, so that the master reads nothing but EAGAIN
        // before talvek opens the line.
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] { take(); });
    }
    ~VanishingReceiver()
    {
        m_quit = true;
        m_thread.join();
        close_all();
    }
    const std::string& tty() const { return m_tty; }
    bool cut() const { return m_cut; }
    std::string received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    void take()
    {
        auto give_up = std::chrono::steady_clock::now() + generous;
        while (!m_quit && std::chrono::steady_clock::now() < give_up) {
            pollfd watch { m_master, POLLIN, 0 };
            if (::poll(&watch, 1, 20) <= 0)
                continue;
            char buffer[256];
            ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_received.append(buffer, size_t(got));
            if (m_received.size() >= m_cut_after) {
                close_all();
                m_cut = true;
                return;
            }
        }
    }
    void close_all()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
        m_slave = m_master = -1;
    }

    size_t m_cut_after;
    int m_master = -1;
    int m_slave = -1;
    std::string m_tty;
    mutable std::mutex m_mutex;
    std::string m_received;
    std::atomic<bool> m_quit = false;
    std::atomic<bool> m_cut = false;
    std::thread m_thread;
};

// Waits until the child is stopped (or gone), leaving it to Child::wait.
bool wait_stopped(pid_t pid)
{
    siginfo_t info {};
    return ::waitid(P_PID, id_t(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 && info.si_code == CLD_STOPPED;
}

}

// Sending to a device that vanishes: the send loop does not read the line
// and would wait for ever. The host ends the transfer as STOP does, tells
// why once, and the run ends as a failed one: its totals, then 異常終了
// with no elapsed time, never the 中断 of a person's STOP.
TEST(EndToEnd, ARestoreToADeviceThatVanishesIsEndedAndFails)
{
    TempDir dir;
    std::string stream = stream_of({ 2000, 1000 });
    write_file(dir / "BACK.YDR", stream);
    VanishingReceiver device(400);
    Spawn spawn = talvek(dir.path(), { "S", "BACK.YDR", "/W1" }, device.tty());
    spawn.terminal = true;
    Child restore(spawn);
    ExitStatus status = restore.wait();
    EXPECT_TRUE(device.cut());
    EXPECT_EQ(status.code, 255) << describe(status) << "\n" << restore.out().text() << restore.err().text();

    std::string out = restore.out().text();
    std::string err = restore.err().text();
    EXPECT_EQ(occurrences(err, "talvek: " + device.tty() + hung_up), 1u) << err;
    auto totals = find_totals(out, "異常終了");
    ASSERT_TRUE(totals) << out;
    EXPECT_FALSE(totals->seconds) << out;
    EXPECT_EQ(out.compare(totals->end, 1, "\n"), 0) << out;
    EXPECT_GE(totals->bytes, long(device.received().size()));
    EXPECT_LT(totals->bytes, long(stream.size()));
    EXPECT_EQ(out.find("中断"), std::string::npos) << out;
    EXPECT_TRUE(same_bytes(device.received(), stream.substr(0, device.received().size())));
    EXPECT_TRUE(same_bytes(read_file(dir / "BACK.YDR").value_or(""), stream));
    expect_terminal_restored(restore, status);
}

// Receiving from one: the program sees the break on the line and fails by
// itself; the host adds why, and changes nothing in the status or the file.
TEST(EndToEnd, ABackupFromADeviceThatVanishesFailsWithTheHostsReason)
{
    TempDir dir;
    Device sender(dir.path(), "sender", { "send", "--files", "1500,500", "--hang-up-at", "700", "--stream-out", dir / "sent" });
    Spawn spawn = talvek(dir.path(), { "R", "CUT.YDR", "/W1" }, sender.tty());
    spawn.terminal = true;
    Child backup(spawn);
    ExitStatus status = backup.wait();
    EXPECT_EQ(status.code, 255) << describe(status);
    std::string out = backup.out().text();
    std::string err = backup.err().text();
    EXPECT_NE(out.find("*** Receive error("), std::string::npos) << out;
    EXPECT_NE(out.find("異常終了"), std::string::npos) << out;
    EXPECT_EQ(out.find("中断"), std::string::npos) << out;
    EXPECT_EQ(occurrences(err, "talvek: " + sender.tty() + hung_up), 1u) << err;
    EXPECT_TRUE(same_bytes(read_file(dir / "CUT.YDR").value_or(""), read_file(dir / "sent").value().substr(0, 700)));
    EXPECT_EQ(sender.wait().code, 0) << sender.summary();
    expect_terminal_restored(backup, status);
}

namespace {

// The CPU time a process has used so far, from /proc (user and system).
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    unsigned long user = 0;
    unsigned long system = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            user = std::stoul(field);
        if (number == 15)
            system = std::stoul(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

}

// A device that hangs up while the overwrite question waits: the dead line
// gives the machine nothing more to do (a break the 8251A reports, then
// quiet), so the waiting costs next to no CPU, however long nobody answers.
// Before, the break lasted and the host woke at every character time (1,900
// wake-ups a second, 0.15 s of CPU in 3 s). The bound is wide, in CPU time,
// which a busy machine does not raise: a fifth of that, where the quiet
// line takes one or two hundredths.
TEST(EndToEnd, AHungUpLineCostsNothingWhileTheQuestionWaits)
{
    TempDir dir;
    write_file(dir / "OLD.YDR", "old");
    Device sender(dir.path(), "sender", { "send", "--files", "3000", "--hang-up-at", "100" });
    Spawn spawn = talvek(dir.path(), { "R", "OLD.YDR" }, sender.tty());
    spawn.input = "";
    spawn.keep_input = true;
    Child backup(spawn);
    ASSERT_TRUE(backup.out().wait_for("OLD.YDRに上書きしてよろしいですか(Y/N)?", generous)) << backup.out().text();
    EXPECT_EQ(sender.wait().code, 0) << sender.summary();
    double before = cpu_seconds(backup.pid());
    std::this_thread::sleep_for(3s);
    double used = cpu_seconds(backup.pid()) - before;
    EXPECT_GE(before, 0.0);
    EXPECT_LT(used, 0.03) << "CPU seconds in 3 s of waiting on a dead line";
    backup.write_input("n");
    ExitStatus status = backup.wait();
    backup.err().wait_closed(generous);
    EXPECT_EQ(status.code, 1) << describe(status);
    EXPECT_EQ(occurrences(backup.err().text(), sender.tty() + hung_up), 1u) << backup.err().text();
}

// ---- termination signals ----

namespace {

enum class Phase { question, receive, send };

struct SignalCase {
    int signal;
    Phase phase;
};
void PrintTo(const SignalCase& c, std::ostream* out)
{
    const char* phases[] = { "the question", "a backup", "a restore" };
    *out << sigabbrev_np(c.signal) << " in " << phases[int(c.phase)];
}


std::string signal_case_name(const ::testing::TestParamInfo<SignalCase>& test)
{
    std::string name = test.param.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    switch (test.param.phase) {
    case Phase::question:
        return name + "_at_the_overwrite_question";
    case Phase::receive:
        return name + "_during_a_backup";
    case Phase::send:
        return name + "_during_a_restore";
    }
    return name;
}

class TerminationSignal : public ::testing::TestWithParam<SignalCase> { };

}

// The first SIGTERM or SIGHUP is the STOP key in a transfer, and the end of
// the input (N) at a question; once the run has ended cleanly, the process
// ends by the signal, so a script sees 128 + the signal and not a success.
TEST_P(TerminationSignal, EndsThePhaseCleanly)
{
    const SignalCase& c = GetParam();
    TempDir dir;
    if (c.phase == Phase::question) {
        write_file(dir / "OLD.YDR", "old");
        Device sender(dir.path(), "sender", { "send", "--files", "1200" });
        Spawn spawn = talvek(dir.path(), { "R", "OLD.YDR", "/W1" }, sender.tty());
        spawn.keep_input = true; // nothing typed, no end of input
        Child run(spawn);
        ASSERT_TRUE(run.out().wait_for("(Y/N)?", generous)) << run.out().text();
        run.signal(c.signal);
        ExitStatus status = run.wait();
        EXPECT_EQ(status.signal, c.signal) << describe(status);
        std::string out = run.out().text();
        EXPECT_NE(out.find("OLD.YDRに上書きしてよろしいですか(Y/N)?N\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("受信："), std::string::npos) << out;
        EXPECT_EQ(read_file(dir / "OLD.YDR").value_or(""), "old");
        sender.wait();
        expect_line_restored(sender);
        return;
    }

    if (c.phase == Phase::receive) {
        BackupOnTerminal run(dir);
        ASSERT_TRUE(run.taking_bytes());
        run.backup.signal(c.signal);
        ExitStatus status = run.backup.wait();
        EXPECT_EQ(status.signal, c.signal) << describe(status) << "\n" << run.backup.err().text();
        expect_stopped_backup(run.backup.out().text(), run.file, run.sent);
        run.sender.wait();
        expect_line_restored(run.sender);
        expect_terminal_restored(run.backup, status);
        return;
    }

    std::string stream = stream_of({ 6000 });
    write_file(dir / "BACK.YDR", stream);
    Device receiver(dir.path(), "receiver", { "receive" });
    Spawn spawn = talvek(dir.path(), { "S", "BACK.YDR", "/W1" }, receiver.tty());
    spawn.terminal = true;
    Child restore(spawn);
    // The bar's first cell is drawn with the first byte.
    ASSERT_TRUE(restore.screen().wait_for("■", generous)) << restore.screen().text();
    restore.signal(c.signal);
    ExitStatus status = restore.wait();
    EXPECT_EQ(status.signal, c.signal) << describe(status) << "\n" << restore.err().text();
    auto totals = find_totals(restore.out().text(), "中断");
    ASSERT_TRUE(totals) << restore.out().text();
    receiver.wait();
    auto report = receiver.report();
    // The count told is what the device got: the queue is dropped at the
    // STOP, what the 8251A holds still goes out, and the line is drained
    // before it is closed.
    EXPECT_EQ(totals->bytes, std::stol(report["bytes_received"])) << receiver.summary();
    EXPECT_GT(totals->bytes, 0);
    EXPECT_LT(totals->bytes, 6000);
    EXPECT_EQ(report["lost_bytes"], "0") << receiver.summary();
    EXPECT_TRUE(same_bytes(read_file(dir / "BACK.YDR").value_or(""), stream));
    expect_line_restored(receiver);
    expect_terminal_restored(restore, status);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, TerminationSignal,
    ::testing::Values(SignalCase { SIGTERM, Phase::question }, SignalCase { SIGHUP, Phase::question },
        SignalCase { SIGTERM, Phase::receive }, SignalCase { SIGHUP, Phase::receive },
        SignalCase { SIGTERM, Phase::send }, SignalCase { SIGHUP, Phase::send }),
    signal_case_name);

// A second termination signal ends the run at once, by that signal, after
// the same clean-up as every way out. The two are sent while talvek is
// stopped, so both are there before it can act on the first.
TEST(EndToEnd, ASecondTerminationSignalEndsTheRunByTheSignalAfterItsCleanUp)
{
    TempDir dir;
    BackupOnTerminal run(dir);
    ASSERT_TRUE(run.taking_bytes());
    run.backup.signal(SIGSTOP);
    ASSERT_TRUE(wait_stopped(run.backup.pid()));
    run.backup.signal(SIGTERM);
    run.backup.signal(SIGHUP);
    run.backup.signal(SIGCONT);
    ExitStatus status = run.backup.wait();
    ASSERT_TRUE(status.finished);
    EXPECT_TRUE(status.signal == SIGTERM || status.signal == SIGHUP) << describe(status);
    EXPECT_EQ(run.backup.out().text().find("中断"), std::string::npos) << run.backup.out().text();
    // The file was closed: what was written is all there.
    run.expect_a_start_of_the_stream();
    run.sender.wait();
    expect_line_restored(run.sender);
    EXPECT_TRUE(same_settings(run.backup.terminal_settings(), run.backup.terminal_settings_before()));
}

// A device that stalls (a busy host, here SIGSTOP for half a second) while
// talvek sends: what talvek wrote meanwhile waits in the pty and reaches the
// device at the line's pace, and its XOFF holds the rest as on a wire.
TEST(EndToEnd, ARestoreToADeviceThatStallsLosesNothing)
{
    TempDir dir;
    std::string stream = stream_of({ 4000 });
    write_file(dir / "BACK.YDR", stream);
    Device receiver(dir.path(), "receiver", { "receive", "--store", dir / "restored" });
    Spawn spawn = talvek(dir.path(), { "S", "BACK.YDR", "/W1" }, receiver.tty());
    spawn.terminal = true;
    Child restore(spawn);
    // The bar's first block: talvek is sending.
    ASSERT_TRUE(restore.screen().wait_for("■", generous)) << restore.screen().text();
    receiver.child().signal(SIGSTOP);
    ASSERT_TRUE(wait_stopped(receiver.child().pid()));
    std::this_thread::sleep_for(500ms);
    receiver.child().signal(SIGCONT);
    ExitStatus status = restore.wait();
    EXPECT_EQ(status.code, 0) << describe(status) << "\n" << restore.out().text() << restore.err().text();
    EXPECT_EQ(receiver.wait().code, 0) << receiver.summary();
    EXPECT_TRUE(same_bytes(read_file(dir / "restored").value_or(""), stream));
    auto report = receiver.report();
    EXPECT_EQ(report["overrun_bytes"], "0") << receiver.summary();
    DeviceReceiveSettings settings;
    EXPECT_LE(std::stoul(report["buffer_peak"]), settings.xoff_level + 1 + TtyCable::characters_after_hold)
        << receiver.summary();
    expect_line_restored(receiver);
}

// ---- the backup file ----

// A file that opens for reading and then fails to read: the memory of the
// reading process at address 0, which is never mapped.
TEST(EndToEnd, ABackupFileThatCannotBeReadIsAReadError)
{
    TempDir dir;
    ASSERT_EQ(::symlink("/proc/self/mem", (dir / "BAD.YDR").c_str()), 0);
    Device receiver(dir.path(), "receiver", { "receive" });
    Child restore(talvek(dir.path(), { "S", "BAD.YDR", "/W1" }, receiver.tty()));
    ExitStatus status = restore.wait();
    EXPECT_EQ(status.code, 255) << describe(status);
    std::string out = restore.out().text();
    std::string err = restore.err().text();
    EXPECT_NE(err.find("*** Read error: Input/output error\n"), std::string::npos) << err;
    EXPECT_NE(out.find("異常終了"), std::string::npos) << out;
    EXPECT_EQ(out.find("完了"), std::string::npos) << out;
    receiver.wait();
    EXPECT_EQ(receiver.report()["bytes_received"], "0") << receiver.summary();
    expect_line_restored(receiver);
}
