// The host's serial device at the far end of the 8251A, with a pty as the
// device: the program's own driver on the virtual PC-9801 under the real
// clock, the test's far end on the pty's master.
#include "comm/com.h"
#include "host/host_clock.h"
#include "host/serial_device.h"
#include "host/serial_slot.h"
#include "machine/pc98.h"
#include "support/pty.h"
#include "support/script_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// The device's side, served by the machine's clock like every other host
// source, so it answers as promptly as the host lets it.
class FarEnd final : public HostSource {
public:
    explicit FarEnd(int fd)
        : m_fd(fd)
    {
    }
    Watch watch(Time) override { return { m_fd, POLLIN, -1 }; }
    void service(short revents, Time now) override
    {
        if (!(revents & POLLIN))
            return;
        char buffer[256];
        ssize_t got;
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            received.append(buffer, size_t(got));
            last_arrival = now;
            if (on_receive)
                on_receive();
        }
    }
    void send(char byte) const { ASSERT_EQ(::write(m_fd, &byte, 1), 1); }

    std::string received;
    Time last_arrival = 0;
    std::function<void()> on_receive;

private:
    int m_fd;
};

class HostLineTest : public ::testing::Test {
protected:
    HostLineTest()
        : machine(Pc98::Setup {}, clock)
        , slot(machine, clock, pty.slave_path)
        , far_end(pty.master)
    {
        machine.attach_serial_slot(&slot);
        clock.add(far_end);
    }
    ~HostLineTest() override { clock.remove(far_end); }

    // Runs `body` as the program would run, with the port closed at the end.
    void run(const std::function<void()>& body)
    {
        machine.make_current();
        machine.program_starts();
        com_startup_state();
        try {
            body();
        } catch (const ProgramEnded&) {
        }
        com_close();
        machine.program_ended();
    }

    void open_port(uint16_t tx_size = 32)
    {
        rx_buffer.assign(1024, 0);
        tx_buffer.assign(tx_size, 0);
        ComConfig config { 8, 3, 0, 0, 1, uint16_t(rx_buffer.size()), rx_buffer.data(), tx_size, tx_buffer.data() };
        ASSERT_EQ(serial_line_attach(), nullptr);
        ASSERT_EQ(com_open(&config), 0);
    }

    // Lets the machine run until `done` or five seconds have passed.
    bool run_until(const std::function<bool()>& done)
    {
        Time limit = clock.reading() + seconds(5);
        while (!done() && clock.reading() < limit)
            wait_ms(1);
        return done();
    }

    Pty pty;
    HostClock clock;
    Pc98 machine;
    SerialSlot slot;
    FarEnd far_end;
    std::vector<uint8_t> rx_buffer;
    std::vector<uint8_t> tx_buffer;
};

TEST_F(HostLineTest, BytesGoBothWaysAt19200ThroughTheDriverOnARawTty)
{
    std::string to_pc;
    for (int value = 0; value < 256; ++value) {
        if (value != com_xon && value != com_xoff)
            to_pc += char(value); // 0xFF included: the tty marks it as 0xFF 0xFF
    }
    std::string to_device;
    for (int value = 255; value >= 0; --value)
        to_device += char(value);

    std::string got;
    run([&] {
        open_port();
        termios line = pty.settings();
        EXPECT_EQ(cfgetospeed(&line), speed_t(B19200));
        EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(line.c_iflag & (PARMRK | INPCK), tcflag_t(PARMRK | INPCK));
        EXPECT_EQ(line.c_oflag & OPOST, 0u);
#ifdef CRTSCTS
        EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
#endif
        // A pty has no modem lines: CS and CD active (port B, active low), DSR in the status.
        EXPECT_EQ(port_read(0x33) & 0x60, 0);
        EXPECT_EQ(port_read(0x32) & 0x80, 0x80);

        pty.send(to_pc);
        size_t put = 0;
        EXPECT_TRUE(run_until([&] {
            while (put < to_device.size() && com_put(uint8_t(to_device[put])) == com_done)
                ++put;
            uint8_t data = 0;
            while (com_get(&data) != com_rx_empty)
                got += char(data);
            return got.size() >= to_pc.size() && far_end.received.size() >= to_device.size();
        }));
    });
    EXPECT_EQ(got, to_pc);
    EXPECT_EQ(far_end.received, to_device);
}

TEST_F(HostLineTest, AnXoffFromTheDeviceStopsTheLineWithinAFewCharacters)
{
    constexpr size_t total = 300;
    constexpr size_t xoff_after = 40;
    size_t at_xoff = 0;
    bool xoff_sent = false;
    far_end.on_receive = [&] {
        if (!xoff_sent && far_end.received.size() >= xoff_after) {
            far_end.send(char(com_xoff));
            xoff_sent = true;
            at_xoff = far_end.received.size();
        }
    };
    size_t after_xoff = 0;
    run([&] {
        open_port();
        size_t put = 0;
        auto feed = [&] {
            while (put < total && com_put(uint8_t('a' + put % 26)) == com_done)
                ++put;
        };
        // The held line: nothing more arrives for a quarter of a second.
        ASSERT_TRUE(run_until([&] {
            feed();
            return xoff_sent && clock.reading() - far_end.last_arrival > milliseconds(250);
        }));
        after_xoff = far_end.received.size() - at_xoff;
        QueueStatus queues {};
        com_queue_status(&queues);
        EXPECT_EQ(queues.tx_held, 1);
        // The tty's output is stopped as well: what it held waits there.
        char probe = 'z';
        EXPECT_EQ(::write(pty.slave, &probe, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
        far_end.send(char(com_xon));
        EXPECT_TRUE(run_until([&] {
            feed();
            return far_end.received.size() >= total;
        }));
    });
    // The host's batch and the character on the wire, the 8251A's two,
    // and the XOFF's own way to the 8251A: a few, never a queue's worth.
    EXPECT_LE(after_xoff, 8u);
    EXPECT_EQ(far_end.received.size(), total) << "nothing lost or doubled across the hold";
}

TEST_F(HostLineTest, TheLinesOwnSettingsAreBackWhenTheDeviceIsClosed)
{
    termios before = pty.settings();
    cfsetispeed(&before, B2400);
    cfsetospeed(&before, B2400);
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= IXON | ICRNL;
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB;
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);
    before = pty.settings();

    run([&] {
        open_port();
        termios during = pty.settings();
        EXPECT_EQ(cfgetospeed(&during), speed_t(B19200));
        EXPECT_EQ(during.c_lflag & ICANON, 0u);
    });
    slot.detach();
    termios after = pty.settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(HostLineTest, ADeviceThatCannotBeHadIsReportedWithTheDeviceAndTheSystemsText)
{
    machine.make_current();
    ASSERT_EQ(serial_line_attach(), nullptr);

    struct Case {
        std::string device;
        std::string text;
    };
    const Case cases[] = {
        { pty.slave_path, pty.slave_path + ": Device or resource busy" }, // already ours
        { "/dev/no-such-tty", "/dev/no-such-tty: No such file or directory" },
        { "/dev/null", "/dev/null: Inappropriate ioctl for device" },
    };
    for (const Case& c : cases) {
        SerialSlot other(machine, clock, c.device);
        EXPECT_EQ(other.attach(), c.text);
        EXPECT_EQ(other.device(), nullptr);
    }
    EXPECT_NE(slot.device(), nullptr) << "the first keeps the device";
}

// A device with modem lines that keeps CTS inactive (a three-wire cable,
// a device that is not ready): a transfer is told why once, after a few
// seconds, and goes on waiting.
TEST_F(HostLineTest, ATransferHeldByCtsIsToldWhyOnceAndGoesOnWaiting)
{
    std::vector<std::string> notes;
    slot.tell = [&](const std::string& note) { notes.push_back(note); };
    run([&] {
        open_port();
        slot.device()->modem_lines_from([](int& lines) {
            lines = TIOCM_DSR | TIOCM_CAR;
            return true;
        });
        // Not before the transfer has taken over the STOP key.
        InterruptHandler before = vector_get(vector_stop_key);
        vector_set(vector_stop_key, [] { });
        Time started = clock.reading();
        Time limit = started + seconds(60);
        while (notes.empty() && clock.reading() < limit)
            wait_ms(100);
        EXPECT_GE(clock.reading() - started, SerialSlot::hold_note_after);
        // The modem lines are looked at again and again; the note stays one.
        for (int i = 0; i < 15; ++i)
            wait_ms(100);
        vector_set(vector_stop_key, before);
    });
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], pty.slave_path + ": the device holds the line (CTS inactive); waiting (STOP ends the run)");
}

// What the tty holds is read at once, whatever the backlog, up to its cap
// (memory): only there is the tty left alone, so that a far end that goes
// on writing meets the kernel's back-pressure. The PC holds the device (its
// queue is full and nobody takes from it), so the backlog does not drain.
TEST_F(HostLineTest, TheTtyIsReadAtOnceUntilTheBacklogReachesItsCap)
{
    run([&] {
        open_port();
        SerialDevice* device = slot.device();
        ASSERT_NE(device, nullptr);
        // More than the driver's queue and the old read limit of the
        // backlog (64 and a read) together: all of it leaves the tty.
        pty.send(std::string(2000, 'a'));
        auto tty_holds = [&] {
            int waiting = -1;
            ::ioctl(pty.slave, FIONREAD, &waiting);
            return waiting;
        };
        EXPECT_TRUE(run_until([&] { return device->pc_holds_device() && tty_holds() == 0; })) << tty_holds();
        EXPECT_GT(device->backlog(), 1000u);
        device->receive_bytes(std::string(SerialDevice::backlog_cap - device->backlog(), 'a'));
        ASSERT_EQ(device->backlog(), SerialDevice::backlog_cap);
        pty.send("late");
        Time now = clock.reading();
        EXPECT_FALSE(device->watch(now).events & POLLIN);
        device->service(POLLIN, now);
        EXPECT_EQ(device->backlog(), SerialDevice::backlog_cap) << "the tty is read beyond the cap";
    });
}

// What a tty with PARMRK hands over, and what the 8251A makes of it.
TEST(SerialMarks, TheTtysMarksBecomeData0xFFLineErrorsAndBreaks)
{
    using Kind = TtyCharacter::Kind;
    struct Case {
        std::string bytes;
        std::vector<std::pair<Kind, uint8_t>> expected;
    };
    const Case cases[] = {
        { "A\xFF\xFF" "B", { { Kind::data, 'A' }, { Kind::data, 0xFF }, { Kind::data, 'B' } } },
        { std::string("\xFF\x00\x41", 3), { { Kind::error, 0x41 } } },
        { std::string("\xFF\x00\x00" "C", 4), { { Kind::line_break, 0 }, { Kind::data, 'C' } } },
    };
    for (const Case& c : cases) {
        TtyMarkDecoder decoder;
        std::vector<std::pair<Kind, uint8_t>> got;
        for (char byte : c.bytes) {
            TtyCharacter received {};
            if (decoder.take(uint8_t(byte), received))
                got.push_back({ received.kind, received.data });
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(HostLineTest, AMarkedCharacterReachesTheUsartAsAFramingErrorAndABreakAsZerosWithFramingErrors)
{
    run([&] {
        open_port();
        // A character with a framing error, a break, and the character that
        // followed it. The driver's handler takes each character as it
        // completes, however late the host lets the machine catch up, so
        // its queue shows exactly what reached the 8251A.
        slot.device()->receive_bytes(std::string("\xFF\x00\x41" "\xFF\x00\x00" "C", 7));
        QueueStatus queues {};
        ASSERT_TRUE(run_until([&] {
            com_queue_status(&queues);
            return queues.rx_count >= 3;
        })) << queues.rx_count << " entries";
        const uint8_t errors = 0x78; // PE, OE, FE and BRKDET
        struct Entry {
            uint8_t data;
            uint8_t status;
        };
        // The break's first frame of zeros fails its stop bit; from the
        // second on BRKDET is up, and the handler keeps none of them.
        const Entry expected[] = { { 0x41, 0x20 }, { 0x00, 0x20 }, { 'C', 0x00 } };
        for (const Entry& entry : expected) {
            uint8_t data = 0;
            uint16_t status = com_get(&data);
            EXPECT_EQ(data, entry.data);
            EXPECT_EQ(status & errors, entry.status) << "data " << int(data);
        }
        com_queue_status(&queues);
        EXPECT_EQ(queues.rx_count, 0);
    });
}

// A real clock that the test moves by hand: a host that was held up is a
// clock that jumps.
class SteppedClock final : public Clock {
public:
    bool is_virtual() const override { return false; }
    Time now() override { return time; }
    void wait(Time deadline) override { time = deadline > time ? deadline : time + microseconds(10); }
    Time time = 0;
};

// A machine on that clock with the driver's port open at 19200 bps, 8N1,
// without flow control, and a scripted far end plugged in.
struct SteppedLine {
    SteppedClock clock;
    Pc98 machine { Pc98::Setup {}, clock };
    ScriptPeer peer;
    std::vector<uint8_t> rx = std::vector<uint8_t>(256);
    std::vector<uint8_t> tx = std::vector<uint8_t>(32);

    SteppedLine()
    {
        machine.attach_peer(&peer);
        machine.make_current();
        machine.program_starts();
        com_startup_state();
    }
    bool open()
    {
        ComConfig config { 8, 3, 0, 0, 0, uint16_t(rx.size()), rx.data(), uint16_t(tx.size()), tx.data() };
        return com_open(&config) == 0;
    }
    // The program's side: takes `count` entries (polling at most so many
    // times), each byte with its status, then closes the port.
    struct Taken {
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> statuses;
    };
    static Taken take(size_t count)
    {
        Taken taken;
        for (int polls = 0; taken.bytes.size() < count && polls < 100000; ++polls) {
            uint8_t data = 0;
            uint16_t status = com_get(&data);
            if (status != com_rx_empty) {
                taken.bytes.push_back(data);
                taken.statuses.push_back(status);
            }
        }
        com_close();
        return taken;
    }
};

// `count` characters from `first` on.
std::vector<uint8_t> characters(int count, uint8_t first)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(uint8_t(first + i));
    return bytes;
}

TEST(HostCatchUp, AMachineThatFellBehindTakesEachCharactersInterruptBeforeTheNext)
{
    SteppedLine line;
    ASSERT_TRUE(line.open());
    std::vector<uint8_t> stream = characters(64, '0');
    line.peer.stream(line.machine.now(), stream);
    // 50 ms without a service: 96 characters' time at 19200 bps.
    line.clock.time += milliseconds(50);

    SteppedLine::Taken taken = SteppedLine::take(stream.size());
    EXPECT_EQ(taken.bytes, stream);
    auto overrun = [](uint16_t status) { return (status & 0x10) != 0; };
    EXPECT_EQ(std::count_if(taken.statuses.begin(), taken.statuses.end(), overrun), 0) << "no overrun";
}

// A sender that streams its characters, noting when the line was free for
// each (the simulated device inside a stream file is one).
class NotedStream final : public StreamToPc {
public:
    NotedStream(std::vector<uint8_t> bytes, CharacterFormat format)
        : m_bytes(std::move(bytes))
        , m_format(format)
    {
    }
    Time next_to_pc(Time start, Frame& frame) override
    {
        if (starts.size() == m_bytes.size())
            return no_character;
        frame = Frame { m_bytes[starts.size()], m_format };
        starts.push_back(start);
        dones.push_back(start + m_format.frame_time());
        return dones.back();
    }
    std::vector<Time> starts, dones;

private:
    std::vector<uint8_t> m_bytes;
    CharacterFormat m_format;
};

// Under the real clock the line carries a streaming sender's characters
// back to back while the program takes each one's interrupt, as under the
// virtual clock: each begins as the one before is done.
TEST(HostCatchUp, AStreamingSendersCharactersFollowEachOtherWithoutAGap)
{
    SteppedLine line;
    ASSERT_TRUE(line.open());
    std::vector<uint8_t> stream = characters(16, 'a');
    NotedStream sender(stream, line.machine.pc_format());
    line.machine.stream_to_pc(sender);

    EXPECT_EQ(SteppedLine::take(stream.size()).bytes, stream);
    ASSERT_EQ(sender.starts.size(), stream.size());
    for (size_t i = 1; i < stream.size(); ++i)
        EXPECT_EQ(sender.starts[i], sender.dones[i - 1]) << "character " << i;
}

}
