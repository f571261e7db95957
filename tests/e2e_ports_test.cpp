// The port talvek takes when none is chosen, what it says when that port
// is no use, and `talvek --list`. Every run is in a mount namespace of the
// test's own, with a /dev of the test's own bound over the host's: this
// machine's /dev/ttyS0 (its console) is out of reach, and the default port
// is whatever the case puts there.
#include "support/e2e.h"
#include "support/far_end.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace e2e;

namespace {

// The namespace: unshare -m as root, else a user namespace of one's own
// (unshare -rm) where the host allows it; empty when neither works.
const std::vector<std::string>& namespace_command()
{
    static const std::vector<std::string> command = [] {
        for (std::vector<std::string> tried : { std::vector<std::string> { "/usr/bin/unshare", "-m" },
                 std::vector<std::string> { "/usr/bin/unshare", "-rm" } }) {
            std::string probe = tried[0] + " " + tried[1] + " /bin/sh -c 'mount -t tmpfs tmpfs /mnt' >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0)
                return tried;
        }
        return std::vector<std::string> {};
    }();
    return command;
}

// Builds the namespace, then runs the program: $1 the test's /dev (its
// lock folder beside it), $2 a file for /proc/consoles and, with
// ".active", /sys/class/tty/console/active (or empty), $3 a tty to put at
// /dev/ttyS0 (or empty); the program and its arguments follow.
const char namespace_script[] = R"(set -e
dev=$1 consoles=$2 ttyS0=$3
shift 3
for node in null zero tty; do
    : >"$dev/$node"
    mount --bind "/dev/$node" "$dev/$node"
done
mkdir -p "$dev/pts"
mount --bind /dev/pts "$dev/pts"
if [ -n "$ttyS0" ]; then
    : >"$dev/ttyS0"
    mount --bind "$ttyS0" "$dev/ttyS0"
fi
if [ -n "$consoles" ]; then
    mount --bind "$consoles" /proc/consoles
    mount --bind "$consoles.active" /sys/class/tty/console/active
fi
mount --rbind "$dev" /dev
mount --bind "$dev/../lock" /run/lock
exec "$@"
)";

enum class DefaultPort { missing, plain_file, tty, console };

// A /dev of the test's own, and what stands at its /dev/ttyS0.
struct PortWorld {
    PortWorld(const TempDir& test_dir, DefaultPort port, const std::string& tty_at_default = {})
        : dir(test_dir)
        , kind(port)
        , tty(tty_at_default)
    {
        std::filesystem::create_directories(dir / "dev/serial/by-id");
        std::filesystem::create_directories(dir / "lock");
        if (port == DefaultPort::plain_file)
            write_file(dir / "dev/ttyS0", "not a tty\n");
        if (port == DefaultPort::console) {
            // The console is on the tty put at /dev/ttyS0.
            struct stat info {};
            ::stat(tty.c_str(), &info);
            std::string numbers = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
            write_file(dir / "consoles", "ttyS0                -W- (EC  p a)    " + numbers + "\n");
            write_file(dir / "consoles.active", "ttyS0\n");
        }
    }
    // /dev/serial/by-id/<name>, a link to `target`.
    void add_by_id(const std::string& name, const std::string& target)
    {
        std::filesystem::create_symlink(target, dir / ("dev/serial/by-id/" + name));
    }
    Spawn run(std::vector<std::string> args) const
    {
        Spawn spawn = talvek(dir.path(), std::move(args));
        std::vector<std::string> command = namespace_command();
        command.insert(command.end(), { "/bin/sh", "-c", namespace_script, "sh", dir / "dev",
            kind == DefaultPort::console ? dir / "consoles" : "", kind >= DefaultPort::tty ? tty : "" });
        spawn.args.insert(spawn.args.begin(), command.begin(), command.end());
        return spawn;
    }

    const TempDir& dir;
    DefaultPort kind;
    std::string tty;
};

#define SKIP_WITHOUT_NAMESPACE()                                                                       \
    if (namespace_command().empty())                                                                   \
    GTEST_SKIP() << "no mount namespace of the test's own (unshare -m, unshare -rm) is permitted here"

const std::string cannot_open = "*** Couldn't initialize RS-232C port: /dev/ttyS0: ";
const std::string only_the_default = "talvek: /dev/ttyS0 is only the default port; /Pdevice chooses another; ";

struct UnusableDefault {
    const char* name;
    DefaultPort port;
    bool adapter; // a made-up adapter under /dev/serial/by-id
    std::string why;
    std::string hint;
};

void PrintTo(const UnusableDefault& c, std::ostream* out) { *out << c.name; }

class UnusableDefaultPort : public testing::TestWithParam<UnusableDefault> { };

TEST_P(UnusableDefaultPort, EndsWithTheReasonAndTheChoiceOfPorts)
{
    SKIP_WITHOUT_NAMESPACE();
    const UnusableDefault& c = GetParam();
    TempDir dir;
    PtyPair console;
    PtyPair adapter;
    termios before {};
    ::tcgetattr(console.master(), &before);
    PortWorld world(dir, c.port, console.path());
    const std::string by_id = "usb-Made_Up_Serial_0001-if00-port0";
    if (c.adapter)
        world.add_by_id(by_id, adapter.path());
    Child backup(world.run({ "R", "NEW.YDR" }));
    ExitStatus status = backup.wait();
    std::string hint = c.hint;
    if (size_t at = hint.find("$ADAPTER"); at != std::string::npos)
        hint.replace(at, 8, "/dev/serial/by-id/" + by_id);
    EXPECT_EQ(status.code, 1) << describe(status);
    EXPECT_EQ(backup.out().text(), cannot_open + c.why + "\n");
    EXPECT_EQ(backup.err().text(), only_the_default + hint + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "NEW.YDR"));
    termios after {};
    ::tcgetattr(console.master(), &after);
    EXPECT_TRUE(same_settings(after, before));
}

const std::string none_found
    = "no serial port was found: plug the adapter in, then look at the end of dmesg and in /dev/serial/by-id/";

INSTANTIATE_TEST_SUITE_P(Cases, UnusableDefaultPort,
    testing::Values(UnusableDefault { "Missing", DefaultPort::missing, false, "No such file or directory", none_found },
        UnusableDefault { "PlainFile", DefaultPort::plain_file, false, "Inappropriate ioctl for device", none_found },
        UnusableDefault { "MissingWithAnAdapter", DefaultPort::missing, true, "No such file or directory",
            "ports found: $ADAPTER; talvek --list tells more" },
        UnusableDefault { "TheConsole", DefaultPort::console, false,
            "the system console is on this device; it is not taken as the default port (/P/dev/ttyS0 takes it)",
            none_found }),
    [](const testing::TestParamInfo<UnusableDefault>& test) { return std::string(test.param.name); });

// A tty at /dev/ttyS0 that is no console is the port; the console is too,
// once it is chosen with /P.
TEST(DefaultPort, IsTakenWhenItIsNoConsoleOrWhenChosen)
{
    SKIP_WITHOUT_NAMESPACE();
    for (bool console : { false, true }) {
        SCOPED_TRACE(console ? "the console, chosen with /P" : "a tty that is no console");
        TempDir dir;
        Device sender(dir.path(), "sender", { "send", "--files", "300,200" });
        ASSERT_FALSE(sender.tty().empty()) << sender.summary();
        PortWorld world(dir, console ? DefaultPort::console : DefaultPort::tty, sender.tty());
        std::vector<std::string> args { "R", "NEW.YDR", "/W1" };
        if (console)
            args.push_back("/P/dev/ttyS0");
        Child backup(world.run(args));
        ExitStatus status = backup.wait();
        EXPECT_EQ(status.code, 0) << describe(status) << backup.out().text() << backup.err().text();
        auto totals = find_totals(backup.out().text(), "完了");
        ASSERT_TRUE(totals) << backup.out().text();
        EXPECT_EQ(totals->files, 2);
        EXPECT_NE(backup.err().text().find("talvek: serial device /dev/ttyS0\n"), std::string::npos)
            << backup.err().text();
    }
}

// A master alone: nobody has the tty open.
struct FreePty {
    FreePty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
            throw std::runtime_error("no pty");
        path = name;
    }
    ~FreePty() { ::close(master); }
    int master = -1;
    std::string path;
};

TEST(PortList, NamesEachPortWithItsStableNameAndWhoHasIt)
{
    SKIP_WITHOUT_NAMESPACE();
    TempDir dir;
    FreePty free_port;
    PtyPair held;
    PortWorld world(dir, DefaultPort::missing);
    // This test holds the second one, as the serial programs lock it.
    write_file(dir / ("lock/LCK.." + held.path().substr(5).replace(3, 1, "_")), lock_text(::getpid()));
    world.add_by_id("usb-Made_Up_Serial_0001-if00-port0", free_port.path);
    world.add_by_id("usb-Made_Up_Serial_0002-if00-port0", held.path());
    Child list(world.run({ "--list" }));
    ExitStatus status = list.wait();
    EXPECT_EQ(status.code, 0) << describe(status) << list.err().text();
    EXPECT_EQ(list.out().text(),
        "/dev/serial/by-id/usb-Made_Up_Serial_0001-if00-port0  " + free_port.path + "  -  free\n"
            + "/dev/serial/by-id/usb-Made_Up_Serial_0002-if00-port0  " + held.path() + "  -  locked by e2e_ports_test (pid "
            + std::to_string(::getpid()) + ")\n");
    EXPECT_EQ(list.err().text(), "");
}

}
