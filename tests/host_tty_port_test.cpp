// The one owner of a host tty: what it changes it puts back, on close and
// from a signal handler, for as many ttys as the process has.
#include "host/tty_port.h"
#include "host/tty_restore.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

bool same_flags(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

std::unique_ptr<TtyPort> raw_port(const Pty& pty)
{
    PortOpenFailure failure;
    auto port = TtyPort::open_exclusive(pty.slave_path, "", failure);
    if (!port)
        throw std::runtime_error(pty.slave_path + ": not opened");
    if (!port->make_raw(CharacterFormat {}))
        throw std::runtime_error(pty.slave_path + ": not raw");
    return port;
}

// A byte written to the slave reaches the master: false when the slave's
// output is stopped, which a nonblocking write meets as EAGAIN.
bool output_flows(const Pty& pty)
{
    char byte = 'x';
    if (::write(pty.slave, &byte, 1) != 1) {
        EXPECT_EQ(errno, EAGAIN);
        return false;
    }
    pollfd watch { pty.master, POLLIN, 0 };
    EXPECT_EQ(::poll(&watch, 1, 10000), 1) << "the byte never reached the master";
    char got = 0;
    EXPECT_EQ(::read(pty.master, &got, 1), 1);
    EXPECT_EQ(got, byte);
    return true;
}

// An output the port stopped (the device's XOFF) holds what is written,
// and goes on when the port lets it, when it closes, or from the crash
// handler's restore: a tty left stopped would hold every later program's
// output on a line whose other end stays open.
TEST(TtyPort, AStoppedOutputGoesOnAgainOnEveryWayOut)
{
    const std::pair<const char*, void (*)(TtyPort&)> ways[] = {
        { "let go", [](TtyPort& port) { EXPECT_TRUE(port.stop_output(false)); } },
        { "closed", [](TtyPort& port) { port.close(); } },
        { "crash restore", [](TtyPort&) { restore_ttys_now(); } },
    };
    for (const auto& [name, way_out] : ways) {
        SCOPED_TRACE(name);
        Pty pty;
        auto port = raw_port(pty);
        ASSERT_TRUE(output_flows(pty));
        ASSERT_TRUE(port->stop_output(true));
        EXPECT_TRUE(port->output_stopped());
        EXPECT_FALSE(output_flows(pty));
        way_out(*port);
        EXPECT_TRUE(output_flows(pty));
    }
}

TEST(TtyPort, ClosingPutsTheSettingsBackAndLetsTheNextProgramIn)
{
    Pty pty;
    const termios before = pty.settings();
    auto port = raw_port(pty);
    EXPECT_FALSE(same_flags(pty.settings(), before));
    EXPECT_EQ(port->settings().c_lflag & ICANON, 0u);
    PortOpenFailure failure;
    EXPECT_EQ(TtyPort::open_exclusive(pty.slave_path, "", failure), nullptr);
    EXPECT_EQ(failure.error, EBUSY);
    port->close();
    EXPECT_EQ(port->fd(), -1);
    EXPECT_TRUE(same_flags(pty.settings(), before));
    EXPECT_NE(TtyPort::open_exclusive(pty.slave_path, "", failure), nullptr);
}

// What a crash handler calls: every tty the process has made raw, five as
// well as one, gets its settings back.
TEST(TtyPort, TheHandlersRestorePutsBackEveryTtyHoweverMany)
{
    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<termios> before;
    std::vector<std::unique_ptr<TtyPort>> ports;
    for (int i = 0; i < 5; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        before.push_back(ptys.back()->settings());
        ports.push_back(raw_port(*ptys.back()));
        ASSERT_FALSE(same_flags(ptys.back()->settings(), before.back()));
    }
    restore_ttys_now();
    for (size_t i = 0; i < ptys.size(); ++i)
        EXPECT_TRUE(same_flags(ptys[i]->settings(), before[i])) << "pty " << i;
}

}
