// The host's conventions that a person meets around a run of talvek: its
// text in the locale's character set, the device it opened named once, the
// hints beside a device that cannot be had, and the UUCP lock of the
// device, removed on every way out (talvek_device's on a serial device too).
#include "front/usage.h"
#include "host/uucp_lock.h"
#include "support/convert.h"
#include "support/e2e.h"
#include "support/locales.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string receive_heading = "受信：ＺAURUS to ＰC(";

// Made once for all the tests here.
const Locales& japanese_locales()
{
    static Locales made({ { "ja_JP.eucJP", "ja_JP", "EUC-JP" }, { "ja_JP.UTF-8", "ja_JP", "UTF-8" },
        { "ja_JP.SJIS", "ja_JP", "SHIFT_JIS" } });
    return made;
}

// A pty of the test's own as a quiet line: nobody sends on it. The test
// holds its tty too, so that it can take a TIOCEXCL that a killed run left
// without opening it again (which takes root once TIOCEXCL is set).
class QuietLine {
public:
    QuietLine()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            throw std::runtime_error("no pty");
        m_tty = ::ptsname(m_master);
        m_slave = ::open(m_tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~QuietLine()
    {
        ::close(m_slave);
        ::close(m_master);
    }
    const std::string& tty() const { return m_tty; }
    // The tty is no longer kept for one program alone.
    void release() const { ::ioctl(m_slave, TIOCNXCL); }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_tty;
};
// What talvek writes without arguments (the banner and the usage text), and
// its status.
std::pair<std::string, int> usage_in(const Locales& locales, const std::string& locale)
{
    TempDir dir;
    Spawn spawn = talvek(dir.path(), {});
    spawn.env = { { "LC_ALL", locale }, { "LOCPATH", locales.path() } };
    Child child(spawn);
    ExitStatus status = child.wait();
    child.out().wait_closed(generous);
    return { child.out().text(), status.code };
}

TEST(HostText, EachLocaleGetsTheProgramsTextInItsOwnCharacterSetElseUtf8)
{
    const Locales& locales = japanese_locales();
    ASSERT_EQ(locales.failure(), "");
    // Under Shift-JIS the program's bytes are shown as they are.
    auto [shift_jis, shift_jis_status] = usage_in(locales, "ja_JP.SJIS");
    EXPECT_EQ(shift_jis_status, 1);
    ASSERT_TRUE(shift_jis.starts_with(std::string("TALVEK(") + program_title + ") Version ")) << shift_jis;

    struct Case {
        const char* locale;
        const char* charset;
        std::string bytes; // "～オプ" of the usage text's second line
    };
    const Case cases[] = {
        { "ja_JP.UTF-8", "UTF-8", "\xEF\xBD\x9E\xE3\x82\xAA\xE3\x83\x97" },
        // The JIS wave dash that an EUC-JP terminal shows, not the JIS X
        // 0212 tilde that a plain conversion gives.
        { "ja_JP.eucJP", "EUC-JP-MS", "\xA1\xC1\xA5\xAA\xA5\xD7" },
        { "C", "UTF-8", "\xEF\xBD\x9E\xE3\x82\xAA\xE3\x83\x97" },
        { "POSIX", "UTF-8", "\xEF\xBD\x9E\xE3\x82\xAA\xE3\x83\x97" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        auto [text, status] = usage_in(locales, c.locale);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(same_bytes(text, convert_whole(shift_jis, c.charset, "CP932")));
        EXPECT_NE(text.find("\n" + c.bytes), std::string::npos) << text;
    }
}

TEST(HostText, ANameTypedInTheLocalesSetIsQuotedAsTyped)
{
    const Locales& locales = japanese_locales();
    ASSERT_EQ(locales.failure(), "");
    struct Case {
        const char* locale;
        std::string name; // "バック" in the locale's set
    };
    const Case cases[] = {
        { "ja_JP.eucJP", "\xA5\xD0\xA5\xC3\xA5\xAF" },
        { "ja_JP.UTF-8", "バック" },
        { "ja_JP.SJIS", "\x83\x6F\x83\x62\x83\x4E" },
    };
    QuietLine line;
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        Spawn spawn = talvek(dir.path(), { "S", c.name }, line.tty());
        spawn.env = { { "LC_ALL", c.locale }, { "LOCPATH", locales.path() } };
        Child run(spawn);
        ExitStatus status = run.wait();
        run.out().wait_closed(generous);
        EXPECT_EQ(status.code, 1) << describe(status);
        EXPECT_TRUE(same_bytes(run.out().text(), "*** Cannot open input \"" + c.name + ".YDR\": No such file or directory\n\n"));
    }
}

// The device opened is named once, where a person sees it: the terminal
// when there is one, else standard error; never standard output.
TEST(HostDevice, TheDeviceOpenedIsNamedOnceOnTheTerminalOrElseOnStandardError)
{
    for (bool terminal : { false, true }) {
        SCOPED_TRACE(terminal ? "with a terminal" : "without one");
        TempDir dir;
        Device sender(dir.path(), "sender", { "send", "--files", "200" });
        ASSERT_FALSE(sender.tty().empty()) << sender.summary();
        Spawn spawn = talvek(dir.path(), { "R", "B", "/W1" }, sender.tty());
        spawn.terminal = terminal;
        Child backup(spawn);
        ExitStatus status = backup.wait();
        EXPECT_EQ(status.code, 0) << describe(status) << backup.out().text() << backup.err().text();
        backup.out().wait_closed(generous);
        backup.err().wait_closed(generous);
        // A terminal shows a line feed as CR LF.
        std::string named = "talvek: serial device " + sender.tty() + (terminal ? "\r\n" : "\n");
        std::string seen = terminal ? backup.screen().text() : backup.err().text();
        EXPECT_EQ(occurrences(seen, "talvek: serial device "), 1u) << seen;
        EXPECT_NE(seen.find(named), std::string::npos) << seen;
        EXPECT_EQ(occurrences(backup.out().text() + (terminal ? backup.err().text() : ""), "serial device"), 0u);
    }
}

// A lock file in the host's lock folder, removed at the end of the test.
class HostLock {
public:
    explicit HostLock(const std::string& device)
        : m_path(UucpLock::host_directory() + "/" + UucpLock::name_for(device))
    {
    }
    ~HostLock() { ::unlink(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

bool can_lock()
{
    std::string directory = UucpLock::host_directory();
    return !directory.empty() && ::access(directory.c_str(), W_OK) == 0;
}

TEST(HostDevice, ABusyOrForbiddenDeviceGetsTheProgramsMessageThenAHintOnStandardError)
{
    if (!can_lock() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root (another user's view of a device) and a writable lock folder";
    const char* setpriv = "/usr/bin/setpriv";
    const struct group* dialout = ::getgrnam("dialout");
    ASSERT_NE(dialout, nullptr) << "the group dialout";
    gid_t dialout_gid = dialout->gr_gid;

    TempDir dir;
    Device quiet(dir.path(), "quiet", { "receive" });
    const std::string tty = quiet.tty();
    ASSERT_FALSE(tty.empty()) << quiet.summary();
    struct stat before {};
    ASSERT_EQ(::stat(tty.c_str(), &before), 0);

    struct Case {
        const char* what;
        std::string system_text;
        std::string hint;
    };
    HostLock lock(tty);
    const std::string test_name = [] {
        std::string comm = read_file("/proc/self/comm").value_or("");
        return comm.substr(0, comm.find('\n'));
    }();
    // A process of another's naming: its name would retitle and clear the
    // terminal of whoever reads the hint.
    pid_t named = ::fork();
    if (named == 0) {
        ::prctl(PR_SET_NAME, "\033]0;x\a\033[2J");
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(named, 0);
    struct Reaped {
        pid_t pid;
        ~Reaped()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped { named };
    auto give_up = std::chrono::steady_clock::now() + generous;
    while (read_file("/proc/" + std::to_string(named) + "/comm").value_or("").find('\033') == std::string::npos
        && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    const Case cases[] = {
        { "a lock of a live program", "Device or resource busy",
            tty + " is in use by " + test_name + ", pid " + std::to_string(::getpid()) + ", which holds the lock " + lock.path() },
        { "a lock of a program named with control characters", "Device or resource busy",
            tty + " is in use by \\033]0;x\\007\\033[2J, pid " + std::to_string(named) + ", which holds the lock " + lock.path() },
        { "a device for the group dialout", "Permission denied",
            tty + " is for the group dialout: join it with sudo usermod -aG dialout nobody, then log in again" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spawn spawn = talvek(dir.path(), { "R", "B" }, tty);
        if (c.system_text == "Device or resource busy") {
            write_file(lock.path(), lock_text(c.hint.find("\\033") == std::string::npos ? ::getpid() : named));
        } else {
            ::unlink(lock.path().c_str());
            ASSERT_EQ(::chown(tty.c_str(), 0, dialout_gid), 0);
            ASSERT_EQ(::chmod(tty.c_str(), 0660), 0);
            ASSERT_EQ(::access(setpriv, X_OK), 0) << setpriv << " (util-linux)";
            spawn.args.insert(spawn.args.begin(), { setpriv, "--reuid=65534", "--regid=65534", "--clear-groups" });
        }
        Child run(spawn);
        ExitStatus status = run.wait();
        run.out().wait_closed(generous);
        run.err().wait_closed(generous);
        EXPECT_EQ(status.code, 1) << describe(status);
        EXPECT_EQ(run.out().text(), "*** Couldn't initialize RS-232C port: " + tty + ": " + c.system_text + "\n");
        EXPECT_EQ(run.err().text(), "talvek: " + c.hint + "\n");
    }
    ::chown(tty.c_str(), before.st_uid, before.st_gid);
    ::chmod(tty.c_str(), before.st_mode & 07777);
}

// Whether a tty is held exclusive (TIOCEXCL): root's open passes and asks,
// any other user's is refused.
bool left_exclusive(const std::string& tty)
{
    int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY;
    int exclusive = 0;
    ::ioctl(fd, TIOCGEXCL, &exclusive);
    ::close(fd);
    return exclusive != 0;
}

// The lock, the terminal's mode and the exclusive use of the line
// (TIOCEXCL), which on a line whose other end stays open (here a pty's
// master) would keep every later program out: all go on every way out that
// can run code. Only SIGKILL leaves them, and the next run says what it
// finds.
TEST(HostDevice, TheLockIsTakenForTheRunAndRemovedOnEveryWayOutStaleOnlyAfterSigkill)
{
    if (!can_lock())
        GTEST_SKIP() << "the host has no lock folder that this user may write";
    struct Case {
        const char* what;
        int signal; // 0: the run ends by itself
        bool removed;
    };
    const Case cases[] = {
        { "a finished run", 0, true },
        { "SIGTERM", SIGTERM, true },
        { "SIGHUP", SIGHUP, true },
        { "SIGQUIT, a crash's way out", SIGQUIT, true },
        { "SIGABRT", SIGABRT, true },
        { "SIGSEGV", SIGSEGV, true },
        { "SIGKILL", SIGKILL, false },
    };
    TempDir dir;
    QuietLine quiet;
    const std::string& tty = quiet.tty();
    HostLock lock(tty);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Device> sender;
        std::string line = tty;
        if (!c.signal) {
            sender = std::make_unique<Device>(dir.path(), "sender", std::vector<std::string> { "send", "--files", "100" });
            line = sender->tty();
        }
        HostLock run_lock(line);
        Spawn spawn = talvek(dir.path(), { "R", "B", "/W1" }, line);
        spawn.terminal = true;
        Child run(spawn);
        ASSERT_TRUE(run.out().wait_for(receive_heading, generous)) << run.out().text() << run.err().text();
        if (c.signal) {
            // The heading comes after the port is open: the lock is there.
            EXPECT_EQ(read_file(run_lock.path()), lock_text(run.pid()));
            run.signal(c.signal);
        }
        ExitStatus status = run.wait();
        EXPECT_TRUE(status.finished) << describe(status);
        if (c.removed) {
            // Once the device simulator has ended, its pty's number is free:
            // a test beside this one may hold a lock of its own on it by now.
            // What must be gone is this run's.
            EXPECT_NE(read_file(run_lock.path()).value_or(""), lock_text(run.pid()));
        } else
            EXPECT_EQ(read_file(run_lock.path()), lock_text(run.pid())) << "a stale lock is left";
        if (c.signal) {
            EXPECT_EQ(left_exclusive(tty), !c.removed) << describe(status);
        }
        // The terminal's keyboard mode, on descriptor 0, is put back too.
        if (c.removed) {
            EXPECT_TRUE(same_settings(run.terminal_settings(), run.terminal_settings_before()));
        }
        ::unlink((dir / "B.YDR").c_str()); // no question in the next run
    }
    // After SIGKILL: the stale lock goes, and the line that the killed run
    // left exclusive is told as such; the test, which keeps the line open
    // as a bridge's other side would, is not named as the one in use.
    Child refused(talvek(dir.path(), { "R", "B", "/W1" }, tty));
    EXPECT_EQ(refused.wait().code, 1);
    refused.err().wait_closed(generous);
    const std::string test_name = read_file("/proc/self/comm").value_or("").substr(0, 15);
    EXPECT_EQ(refused.err().text(), "talvek: " + tty + " is exclusive (TIOCEXCL) and no lock names its holder: "
            + test_name.substr(0, test_name.find('\n')) + ", pid " + std::to_string(::getpid())
            + ", has it open and may hold it, or a program that was killed left it so\n");
    EXPECT_EQ(read_file(lock.path()), std::nullopt);
    quiet.release();
    write_file(lock.path(), lock_text(ended_pid()));
    // The next run finds a stale lock and takes the device all the same.
    Child next(talvek(dir.path(), { "R", "B", "/W1" }, tty));
    ASSERT_TRUE(next.out().wait_for(receive_heading, generous)) << next.out().text() << next.err().text();
    EXPECT_EQ(read_file(lock.path()), lock_text(next.pid()));
    next.signal(SIGTERM);
    next.wait();
    EXPECT_EQ(read_file(lock.path()), std::nullopt);
}


TEST(HostDevice, TalvekDeviceOnASerialDeviceHonoursTheLockAndRemovesAStaleOneAndItsOwn)
{
    if (!can_lock())
        GTEST_SKIP() << "the host has no lock folder that this user may write";
    // A pty of the test's own stands for the serial device.
    QuietLine quiet;
    const std::string& tty = quiet.tty();
    HostLock lock(tty);
    const std::string busy = "talvek_device: " + tty + ": Device or resource busy\ntalvek_device: " + tty + " is in use by ";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        pid_t holder;
        int code;
        std::string says; // standard error starts with it
    };
    const Case cases[] = {
        { "send, a live program's lock", { "send", "--files", "100", "--tty", tty }, ::getpid(), 2, busy },
        { "lines, a live program's lock", { "lines", "--tty", tty }, ::getpid(), 2, busy },
        { "send, a stale lock", { "send", "--files", "100", "--tty", tty }, ended_pid(), 0, "" },
        { "lines, a stale lock", { "lines", "--tty", tty }, ended_pid(), 2,
            "talvek_device: " + tty + ": has no modem lines (a pty has none): give a serial port\n" },
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock.path(), lock_text(c.holder));
        Spawn spawn;
        spawn.args = { program("talvek_device") };
        spawn.args.insert(spawn.args.end(), c.args.begin(), c.args.end());
        spawn.dir = dir.path();
        Child run(spawn);
        ExitStatus status = run.wait();
        run.err().wait_closed(generous);
        EXPECT_EQ(status.code, c.code) << describe(status) << run.err().text();
        EXPECT_TRUE(run.err().text().starts_with(c.says)) << run.err().text();
        if (c.holder == ::getpid()) {
            EXPECT_TRUE(run.err().text().ends_with(", pid " + std::to_string(c.holder) + ", which holds the lock " + lock.path() + "\n"))
                << run.err().text();
            EXPECT_EQ(read_file(lock.path()), lock_text(c.holder)) << "another's lock stays";
        } else {
            EXPECT_EQ(read_file(lock.path()), std::nullopt) << "the stale lock, then the tool's own, removed";
        }
    }
    // The tool's lock while it runs, gone with a signal too. SIGQUIT goes
    // last: the pty keeps the TIOCEXCL of a run that it ended.
    for (int signal : { SIGTERM, SIGQUIT }) {
        SCOPED_TRACE(strsignal(signal));
        Spawn spawn;
        spawn.args = { program("talvek_device"), "receive", "--tty", tty };
        spawn.dir = dir.path();
        Child run(spawn);
        // The device's path comes after it is open.
        ASSERT_TRUE(run.out().wait_for(tty + "\n", generous)) << run.out().text() << run.err().text();
        EXPECT_EQ(read_file(lock.path()), lock_text(run.pid()));
        run.signal(signal);
        ExitStatus status = run.wait();
        EXPECT_TRUE(status.finished) << describe(status);
        EXPECT_EQ(read_file(lock.path()), std::nullopt);
    }
}
}
