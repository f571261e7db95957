// The device simulator on its own: the test is the PC at the pty's other
// side, so what the device puts on the line, how it answers flow control
// and what its report says can be checked without talvek.
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "support/e2e.h"
#include "support/tty_cable.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

// The PC's end of the device's pty, raw as talvek leaves it while it runs.
class PcEnd {
public:
    explicit PcEnd(const std::string& tty)
    {
        m_fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return;
        ::tcgetattr(m_fd, &m_original);
        termios raw = m_original;
        ::cfmakeraw(&raw);
        ::cfsetispeed(&raw, B19200);
        ::cfsetospeed(&raw, B19200);
        ::tcsetattr(m_fd, TCSANOW, &raw);
    }
    ~PcEnd() { close(true); }
    bool is_open() const { return m_fd >= 0; }

    void close(bool restore)
    {
        if (m_fd < 0)
            return;
        if (restore)
            ::tcsetattr(m_fd, TCSANOW, &m_original);
        ::close(m_fd);
        m_fd = -1;
    }

    void write(const std::string& bytes) { ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // Reads until `got` holds at least `size` bytes, the line closes, or the
    // limit passes.
    void read_up_to(std::string& got, size_t size, std::chrono::milliseconds limit = generous)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < size && std::chrono::steady_clock::now() < end) {
            pollfd watch { m_fd, POLLIN, 0 };
            if (::poll(&watch, 1, 100) <= 0)
                continue;
            if (!read_ready(got))
                break;
        }
    }
    // Everything there now, without waiting; false at the line's end.
    bool read_ready(std::string& got)
    {
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            got.append(buffer, size_t(n));
        return n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int m_fd = -1;
    termios m_original {};
};

constexpr char xon = 0x11;
constexpr char xoff = 0x13;

// The device tells each stop for an XOFF as it happens: "held by XOFF
// after <n> bytes".
std::optional<size_t> flow_note(Device& device, const std::string& words)
{
    auto at = device.child().err().wait_for(words, generous);
    if (!at)
        return std::nullopt;
    return std::stoul(device.child().err().text().substr(*at + words.size()));
}

}

// Also with the far end found by polling alone, as on hosts without inotify.
class DeviceWatch : public testing::TestWithParam<const char*> { };

INSTANTIATE_TEST_SUITE_P(Watch, DeviceWatch, testing::Values("", "--no-inotify"),
    [](const testing::TestParamInfo<const char*>& param_info) { return *param_info.param ? "polling_alone" : "as_the_host_can"; });

TEST_P(DeviceWatch, SendsItsStreamOnThePtyAndHoldsFromXoffToXon)
{
    TempDir dir;
    std::vector<std::string> args { "send", "--files", "1500,400", "--seed", "7", "--stream-out", dir / "stream" };
    if (*GetParam())
        args.push_back(GetParam());
    Device device(dir.path(), "device", args);
    ASSERT_FALSE(device.tty().empty()) << device.summary();
    PcEnd pc(device.tty());
    ASSERT_TRUE(pc.is_open());

    // Some of the stream, then the PC holds the device off.
    std::string got;
    pc.read_up_to(got, 1);
    ASSERT_FALSE(got.empty()) << device.summary();
    pc.write(std::string(1, xoff));
    auto held_at = flow_note(device, "held by XOFF after ");
    ASSERT_TRUE(held_at) << device.summary();
    EXPECT_LT(*held_at, 1900u) << "the device went on to the end through the XOFF";
    // All it sent before it stopped, and nothing after.
    pc.read_up_to(got, *held_at);
    ASSERT_TRUE(pc.read_ready(got));
    EXPECT_EQ(got.size(), *held_at) << "bytes came while the device was held";

    pc.write(std::string(1, xon));
    pc.read_up_to(got, 1900);
    EXPECT_TRUE(same_bytes(got, read_file(dir / "stream").value()));
    pc.close(true);

    ExitStatus status = device.wait();
    EXPECT_EQ(status.code, 0) << describe(status) << "\n" << device.summary();
    auto report = device.report();
    EXPECT_EQ(report["bytes_sent"], "1900");
    EXPECT_EQ(report["files_sent"], "2");
    EXPECT_EQ(report["xoff_received"], "1");
    EXPECT_EQ(report["xon_received"], "1");
    EXPECT_EQ(report["settings_restored"], "1");
    EXPECT_EQ(report["result"], "ok");
}

// The checks that the end-to-end tests lean on must be able to fail.
TEST(DeviceSimulator, SaysWhenThePcLeavesTheLineChangedOrClosesItEarly)
{
    TempDir dir;
    // The device goes quiet for a minute at byte 100: the PC closes the
    // line before the stream is done, however slowly it runs.
    Device device(dir.path(), "device", { "send", "--files", "3000", "--silence-at", "100:60000" });
    PcEnd pc(device.tty());
    ASSERT_TRUE(pc.is_open()) << device.summary();
    std::string got;
    pc.read_up_to(got, 100);
    pc.close(false); // raw settings left behind, and the stream not done

    ExitStatus status = device.wait();
    EXPECT_EQ(status.code, 1) << describe(status);
    auto report = device.report();
    EXPECT_EQ(report["settings_restored"], "0");
    EXPECT_EQ(report["result"], "failed");
    EXPECT_NE(device.summary().find("the PC closed the line after"), std::string::npos) << device.summary();
    EXPECT_NE(device.summary().find("settings changed"), std::string::npos) << device.summary();
}

TEST(DeviceSimulator, ReceivingChecksEachStreamFilesPrefixAndStoresTheGoodOnes)
{
    TempDir dir;
    // The device ends by itself once the line has been quiet for a second,
    // with all it took stored, while the PC still has the line.
    Device device(dir.path(), "device", { "receive", "--idle", "1", "--store", dir / "stored" });
    PcEnd pc(device.tty());
    ASSERT_TRUE(pc.is_open()) << device.summary();
    std::string good = std::string("VORUN   HED") + "first file" + "\x1A";
    std::string bad = std::string("VORUN  xHED") + "second" + "\x1A";
    // A device takes nothing while it stores a file (500 ms here), so the
    // PC pauses after each file as talvek does; a busy host only makes
    // the pause longer.
    pc.write(good);
    std::this_thread::sleep_for(800ms);
    pc.write(bad);
    ExitStatus status = device.wait();
    pc.close(true);
    EXPECT_EQ(status.code, 1) << describe(status);
    EXPECT_EQ(read_file(dir / "stored").value(), good);
    auto report = device.report();
    EXPECT_EQ(report["files_stored"], "1");
    EXPECT_EQ(report["lost_bytes"], "0");
    EXPECT_NE(device.summary().find("stream file 2: byte 8 is 'x', not ' '"), std::string::npos) << device.summary();
}

// What the PC wrote and the device has not taken is not yet on the wire: a
// PC that writes a whole stream file at once (as the pty holds it for a
// device that was not looking) and never honours XOFF still reaches the
// device at the line's pace, and stops within the characters a PC sends
// after an XOFF, until the XON. The PC closes the line once the device has
// held it and let it go again; the rest still goes on as the device takes it.
TEST(DeviceSimulator, ReceivingTakesABurstAtTheLinesPaceAndHoldsItFromItsXoffToItsXon)
{
    TempDir dir;
    Device device(dir.path(), "device", { "receive", "--store", dir / "stored" });
    PcEnd pc(device.tty());
    ASSERT_TRUE(pc.is_open()) << device.summary();
    std::string file = generate_stream_files(3, { 2000 })[0];
    pc.write(file);
    std::string got;
    while (got.find(xon) == std::string::npos) {
        size_t before = got.size();
        pc.read_up_to(got, before + 1);
        ASSERT_GT(got.size(), before) << "no XON from the device\n" << device.summary();
    }
    EXPECT_EQ(got.substr(0, 2), std::string({ xoff, xon }));
    pc.close(true);

    ExitStatus status = device.wait();
    EXPECT_EQ(status.code, 0) << describe(status) << "\n" << device.summary();
    EXPECT_EQ(read_file(dir / "stored").value_or(""), file);
    auto report = device.report();
    EXPECT_EQ(report["bytes_received"], "2000");
    EXPECT_EQ(report["overrun_bytes"], "0");
    EXPECT_NE(report["xoff_sent"], "0");
    EXPECT_EQ(report["xoff_sent"], report["xon_sent"]);
    // At its XOFF level, the character on the wire, and those the PC begins
    // after the XOFF has reached it.
    DeviceReceiveSettings settings;
    EXPECT_LE(std::stoul(report["buffer_peak"]), settings.xoff_level + 1 + TtyCable::characters_after_hold)
        << device.summary();
}

TEST(DeviceSimulator, RefusesLineFaultsThatAPtyCannotCarryAndBadOptions)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        { { "send", "--framing-error-at", "20" }, "a pty carries no framing or parity errors" },
        { { "send", "--break-at", "20:50" }, "a pty carries no framing or parity errors" },
        { { "send", "--files", "11" }, "needs at least 12 bytes" },
        { { "send", "--speed", "fast" }, "not a number" },
        { { "listen" }, "send, receive or lines" },
        { { "receive", "--xon-level", "100", "--xoff-level", "90" }, "xon-level < xoff-level" },
        // The usual conventions: one line and a pointer to the command's --help.
        { { "receive", "--files", "3" }, "talvek_device receive: unknown option --files\nTry 'talvek_device receive --help'." },
        { { "send", "--ignore-xoff=yes" }, "--ignore-xoff takes no value" },
        { { "send", "--seed" }, "--seed needs a value" },
        { { "send", "--", "--files" }, "no arguments besides options, not --files" },
        { { "lines" }, "say which serial device with --tty" },
        { { "lines", "--tty", "/dev/null" }, "/dev/null: not a tty" },
        { { "lines", "--tty", "/dev/ptmx" }, "has no modem lines (a pty has none)" },
        { { "lines", "--tty", "/dev/ptmx", "--rts", "1" }, "--rts: say on or off, not 1" },
    };
    TempDir dir;
    for (const Case& c : cases) {
        Spawn spawn;
        spawn.args = { program("talvek_device") };
        spawn.args.insert(spawn.args.end(), c.args.begin(), c.args.end());
        spawn.dir = dir.path();
        Child child(spawn);
        ExitStatus status = child.wait();
        EXPECT_EQ(status.code, 2) << c.args[0];
        EXPECT_NE(child.err().text().find(c.says), std::string::npos) << child.err().text();
    }
}

TEST(DeviceSimulator, HelpForEveryCommandAndVersion)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> says;
    };
    const Case cases[] = {
        { { "--help" }, { "usage: talvek_device", "--files SIZE", "--buffer N", "--rts on|off" } },
        { { "send", "--help" }, { "--files SIZE", "--tty PATH" } },
        { { "receive", "-h" }, { "--buffer N", "--tty PATH" } },
        { { "lines", "--help" }, { "--rts on|off", "CTS, DSR, CD and RI" } },
        { { "--version" }, { "talvek_device (talvek 1.20)" } },
        { { "send", "--version" }, { "talvek_device (talvek 1.20)" } },
    };
    for (const Case& c : cases) {
        Spawn spawn;
        spawn.args = { program("talvek_device") };
        spawn.args.insert(spawn.args.end(), c.args.begin(), c.args.end());
        Child child(spawn);
        ExitStatus status = child.wait();
        EXPECT_EQ(status.code, 0) << c.args[0];
        for (const char* text : c.says)
            EXPECT_NE(child.out().text().find(text), std::string::npos) << c.args[0] << ": " << text;
        EXPECT_EQ(child.err().text(), "");
    }
    // Each command's help leaves out the other commands' options.
    Spawn spawn;
    spawn.args = { program("talvek_device"), "send", "--help" };
    Child send_help(spawn);
    send_help.wait();
    EXPECT_EQ(send_help.out().text().find("--buffer"), std::string::npos);
}
