// The host's serial device and the other programs of the host: UUCP lock
// files, flock and TIOCEXCL, with a pty as the device and a folder of the
// test's own as the lock folder.
#include "host/host_clock.h"
#include "host/host_message.h"
#include "host/serial_slot.h"
#include "host/uucp_lock.h"
#include "machine/pc98.h"
#include "support/e2e.h"
#include "support/tty_cable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::ended_pid;
using e2e::lock_text;
using e2e::read_file;
using e2e::TempDir;
using e2e::write_file;

class LockTest : public ::testing::Test {
protected:
    LockTest()
        : machine(Pc98::Setup {}, clock)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pty");
        tty = ptsname(master);
        lock_path = locks / UucpLock::name_for(tty);
    }
    ~LockTest() override { ::close(master); }

    // A slot for `device` with the test's lock folder.
    std::unique_ptr<SerialSlot> slot_for(const std::string& device)
    {
        auto slot = std::make_unique<SerialSlot>(machine, clock, device);
        slot->set_lock_directory(locks.path());
        return slot;
    }

    HostClock clock;
    Pc98 machine;
    TempDir locks;
    int master = -1;
    std::string tty;
    std::string lock_path;
};

TEST_F(LockTest, TheLockIsNamedAfterTheDeviceUnderDevWhateverNameReachesIt)
{
    EXPECT_EQ(UucpLock::name_for("/dev/ttyUSB7-none"), "LCK..ttyUSB7-none");
    ASSERT_EQ(tty.compare(0, 9, "/dev/pts/"), 0) << tty;
    std::string by_link = locks / "by-id-adapter";
    ASSERT_EQ(::symlink(tty.c_str(), by_link.c_str()), 0);
    EXPECT_EQ(UucpLock::name_for(by_link), "LCK..pts_" + tty.substr(9));
}

TEST_F(LockTest, TheLockTakenHoldsOurPidAsNeighboursWriteItAndGoesWithTheDevice)
{
    auto slot = slot_for(tty);
    ASSERT_EQ(slot->attach(), "");
    EXPECT_EQ(read_file(lock_path), lock_text(::getpid()));
    struct stat info {};
    ASSERT_EQ(::stat(lock_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "others read the pid";
    EXPECT_EQ(read_file(locks / ("LTMP." + std::to_string(::getpid()))), std::nullopt) << "no draft left";
    slot->detach();
    EXPECT_EQ(read_file(lock_path), std::nullopt);
}

TEST_F(LockTest, ASignalHandlerRemovesTheLockAndTheDeviceThenLeavesANewOwnersLockAlone)
{
    auto slot = slot_for(tty);
    ASSERT_EQ(slot->attach(), "");
    uucp_locks_remove_now();
    EXPECT_EQ(read_file(lock_path), std::nullopt);
    // Another program takes the device's lock after ours is gone.
    write_file(lock_path, lock_text(1));
    slot->detach();
    EXPECT_EQ(read_file(lock_path), lock_text(1));
}

// However many locks the process holds, a signal handler removes each.
TEST_F(LockTest, ASignalHandlerRemovesEveryLockTheProcessHoldsFiveAsWellAsOne)
{
    std::vector<UucpLock::Outcome> taken;
    for (int i = 0; i < 5; ++i) {
        taken.push_back(UucpLock::take("/dev/ttyLOCKTEST" + std::to_string(i), locks.path()));
        ASSERT_NE(taken.back().lock, nullptr) << i;
        ASSERT_EQ(read_file(taken.back().path), lock_text(::getpid()));
    }
    uucp_locks_remove_now();
    for (const auto& lock : taken)
        EXPECT_EQ(read_file(lock.path), std::nullopt) << lock.path;
}

TEST_F(LockTest, ALockOfAnotherProgramKeepsTheDeviceEvenThroughAnotherName)
{
    std::string by_link = locks / "adapter";
    ASSERT_EQ(::symlink(tty.c_str(), by_link.c_str()), 0);
    struct Case {
        const char* what;
        std::string content;
        std::string device;
        std::string hint;
    };
    const Case cases[] = {
        { "a live pid", lock_text(1), tty, tty + " is in use by " },
        { "a live pid, the device by a link", lock_text(1), by_link, by_link + " is in use by " },
        { "a pid without the padding", "1\n", tty, tty + " is in use by " },
        { "no pid", "locked\n", tty, lock_path + " locks " + tty + " but names no process: remove it if no program uses the device" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock_path, c.content);
        auto slot = slot_for(c.device);
        EXPECT_EQ(slot->attach(), c.device + ": Device or resource busy");
        EXPECT_EQ(slot->device(), nullptr);
        EXPECT_TRUE(slot->open_hint().starts_with(c.hint)) << slot->open_hint();
        if (c.content != "locked\n") {
            EXPECT_TRUE(slot->open_hint().ends_with("pid 1, which holds the lock " + lock_path)) << slot->open_hint();
        }
        slot->detach();
        EXPECT_EQ(read_file(lock_path), c.content) << "another's lock stays";
    }
}

// A lock whose process belongs to another user: kill(pid, 0) says EPERM,
// not ESRCH, and the process is alive. Its lock is not stale, and it holds
// the device also where this user may not write a lock of its own. Root
// may signal every process and write every folder, so the look is made as
// nobody.
TEST_F(LockTest, AnotherUsersLiveLockIsBusyThoughItsProcessMayNotBeSignalled)
{
    write_file(lock_path, lock_text(1));
    for (mode_t folder : { 0777, 0755 }) {
        SCOPED_TRACE(folder == 0777 ? "a folder this user may write" : "a folder this user may not write");
        ASSERT_EQ(::chmod(locks.path().c_str(), folder), 0);
        pid_t child = ::fork();
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(2);
            if (::kill(1, 0) == 0)
                ::_exit(3); // pid 1 is this user's own: nothing to learn here
            UucpLock::Outcome outcome = UucpLock::take(tty, locks.path());
            ::_exit(outcome.error == EBUSY && outcome.holder == 1 && !outcome.lock ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3)
            GTEST_SKIP() << "pid 1 is this user's own process";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody; 1: the lock was not taken as busy";
        EXPECT_EQ(read_file(lock_path), lock_text(1)) << "another user's live lock stays";
    }
}

// A lock folder that takes no lock of ours (here a file of another's in
// the way of the draft) leaves the device to flock and TIOCEXCL, and a
// person is told once why there is no lock.
TEST_F(LockTest, ADeviceOpenedWithoutItsLockSaysWhyOnce)
{
    const std::string draft = locks / ("LTMP." + std::to_string(::getpid()));
    ASSERT_EQ(::mkdir(draft.c_str(), 0755), 0);
    auto slot = slot_for(tty);
    std::vector<std::string> told;
    slot->warning = [&](const std::string& text) { told.push_back(text); };
    EXPECT_EQ(slot->attach(), "");
    EXPECT_NE(slot->device(), nullptr);
    EXPECT_EQ(slot->attach(), "");
    EXPECT_EQ(told, std::vector<std::string> { "no lock taken for " + tty + ": " + draft
                         + ": File exists; flock and TIOCEXCL keep other programs off all the same" });
    EXPECT_EQ(read_file(lock_path), std::nullopt);
    ::rmdir(draft.c_str());
}

TEST_F(LockTest, AStaleLockIsRemovedAndTheDeviceTakenButOurOwnLockKeepsASecondOpenOff)
{
    struct Case {
        const char* what;
        pid_t pid;
    };
    const Case cases[] = {
        { "an ended process", ended_pid() },
        { "an ended process that had our pid", ::getpid() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock_path, lock_text(c.pid));
        auto slot = slot_for(tty);
        EXPECT_EQ(slot->attach(), "");
        EXPECT_NE(slot->device(), nullptr);
        EXPECT_EQ(read_file(lock_path), lock_text(::getpid()));
        auto second = slot_for(tty);
        EXPECT_EQ(second->attach(), tty + ": Device or resource busy");
        EXPECT_EQ(read_file(lock_path), lock_text(::getpid()));
    }
}

TEST_F(LockTest, TalvekDevicesSerialLineHonoursTakesAndGivesBackTheSameLock)
{
    // As talvek_device's main names the program for its messages.
    set_program_name("talvek_device");
    const CharacterFormat format { .bit_time = picoseconds_per_second / 9600 };
    std::string error;
    write_file(lock_path, lock_text(1));
    EXPECT_EQ(TtyCable::open_tty(tty, format, locks.path(), error), nullptr);
    EXPECT_TRUE(error.starts_with(tty + ": Device or resource busy\ntalvek_device: " + tty + " is in use by ")) << error;
    EXPECT_TRUE(error.ends_with("pid 1, which holds the lock " + lock_path)) << error;
    EXPECT_EQ(read_file(lock_path), lock_text(1)) << "another's lock stays";

    write_file(lock_path, lock_text(ended_pid()));
    auto cable = TtyCable::open_tty(tty, format, locks.path(), error);
    ASSERT_NE(cable, nullptr) << error;
    EXPECT_EQ(read_file(lock_path), lock_text(::getpid())) << "the stale lock replaced by ours";
    cable.reset();
    EXPECT_EQ(read_file(lock_path), std::nullopt);
}

// A process of its own that opens the device and holds it, until the
// test lets it go.
class Holder {
public:
    Holder(const std::string& device, const std::function<bool(int)>& hold, const std::function<void(int)>& release_hold)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("no pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            char held = fd >= 0 && hold(fd) ? 'y' : 'n';
            [[maybe_unused]] ssize_t written = ::write(ready[1], &held, 1);
            char ignored;
            [[maybe_unused]] ssize_t got = ::read(release[0], &ignored, 1);
            release_hold(fd);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char held = 'n';
        m_holding = ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
    }
    ~Holder()
    {
        ::close(m_release);
        ::waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }
    bool holding() const { return m_holding; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_holding = false;
};

TEST_F(LockTest, AnotherProcessWithFlockOrTiocexclKeepsTheDeviceEvenFromRoot)
{
    struct Case {
        const char* what;
        std::function<bool(int)> hold;
        std::function<void(int)> release;
        std::string hint_start;
        std::string hint_end; // after the holder's pid
    };
    const Case cases[] = {
        { "flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, [](int) {}, tty + " is in use by ", "" },
        // Root's open succeeds in spite of TIOCEXCL: the hold is asked for.
        // It outlives its holder while the pty stays open, unless undone:
        // a process that has the device open may be the holder, or not.
        { "TIOCEXCL", [](int fd) { return ::ioctl(fd, TIOCEXCL) == 0; }, [](int fd) { ::ioctl(fd, TIOCNXCL); },
            tty + " is exclusive (TIOCEXCL) and no lock names its holder: ",
            ", has it open and may hold it, or a program that was killed left it so" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Holder holder(tty, c.hold, c.release);
        ASSERT_TRUE(holder.holding());
        auto slot = slot_for(tty);
        EXPECT_EQ(slot->attach(), tty + ": Device or resource busy");
        EXPECT_TRUE(slot->open_hint().starts_with(c.hint_start)) << slot->open_hint();
        EXPECT_TRUE(slot->open_hint().ends_with("pid " + std::to_string(holder.pid()) + c.hint_end)) << slot->open_hint();
        EXPECT_EQ(read_file(lock_path), std::nullopt) << "the lock taken for the try is given back";
    }
    auto slot = slot_for(tty);
    EXPECT_EQ(slot->attach(), "") << "free again once the holders are gone";
}

// Another user names the process that holds the device, and where the
// lock folder lies may be a name of anyone's: neither reaches the terminal
// with its control characters, which could retitle or clear it.
TEST_F(LockTest, NamesThatOthersChoseReachTheHintWithTheirControlCharactersEscaped)
{
    const std::string folder = locks / "locks\033[2J";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    Holder holder(tty, [](int) { return ::prctl(PR_SET_NAME, "\033]0;owned\a\\") == 0; }, [](int) {});
    ASSERT_TRUE(holder.holding());
    const std::string lock = folder + "/" + UucpLock::name_for(tty);
    write_file(lock, lock_text(holder.pid()));
    auto slot = std::make_unique<SerialSlot>(machine, clock, tty);
    slot->set_lock_directory(folder);
    EXPECT_EQ(slot->attach(), tty + ": Device or resource busy");
    EXPECT_EQ(slot->open_hint(), tty + " is in use by \\033]0;owned\\007\\\\, pid " + std::to_string(holder.pid())
            + ", which holds the lock " + locks.path() + "/locks\\033[2J/" + UucpLock::name_for(tty));
    ::unlink(lock.c_str());
}

TEST(UucpLockText, APidIsReadAsNeighboursWriteItAndNothingElseIsAPid)
{
    struct Case {
        std::string text;
        pid_t pid;
    };
    const Case cases[] = {
        { "      4242\n", 4242 },
        { "4242", 4242 },
        { "4242 \n", 4242 },
        { "", 0 },
        { "abc\n", 0 },
        { "42x\n", 0 },
        { "99999999999\n", 0 },
        { std::string("\x92\x10\x00\x00", 4), 0 }, // a binary pid of old systems
    };
    for (const Case& c : cases)
        EXPECT_EQ(UucpLock::parse_pid(c.text), c.pid) << c.text;
}

}
