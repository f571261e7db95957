// What the driver tests share: a fresh virtual PC-9801 with a scripted far
// end plugged in, the caller's two buffers, line settings, and shorthand
// for expected bus traces.
#pragma once

#include "comm/com.h"
#include "machine/pc98.h"
#include "sim/virtual_pc.h"
#include "support/script_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <vector>

inline void PrintTo(const BusAccess& access, std::ostream* out)
{
    char text[48];
    std::snprintf(text, sizeof text, "%s %02X %02X%s", access.write ? "out" : "in", access.port, access.value,
        access.interrupts ? " (interrupts on)" : "");
    *out << text;
}

// Expected accesses: with interrupts disabled, unless wrapped in `on`.
namespace bus {
inline BusAccess out(uint8_t port, uint8_t value) { return { 0, port, true, value, false }; }
inline BusAccess in(uint8_t port, uint8_t value) { return { 0, port, false, value, false }; }
inline BusAccess wait() { return out(0x5F, 0); }
inline BusAccess on(BusAccess access)
{
    access.interrupts = true;
    return access;
}
}

// 8 data bits, no parity, one stop bit; `flow` 0 none, 1 XON/XOFF, 2 RTS.
struct LineSettings {
    uint16_t rx_size = 32;
    uint16_t tx_size = 32;
    uint8_t flow = 1;
    uint16_t speed = 8;
    uint8_t data_bits = 3;
    uint8_t stop_bits = 0;
    uint8_t parity = 0;
};

class DriverTest : public ::testing::Test {
protected:
    explicit DriverTest(const Pc98::Setup& setup = {})
        : pc(limited(setup))
    {
        pc.plug(peer);
    }

    // No test needs a minute of machine time; a handler raised without end
    // starves the main line, and the limit turns that into a failure.
    static Pc98::Setup limited(Pc98::Setup setup)
    {
        setup.time_limit = seconds(60);
        return setup;
    }

    // Runs `body` on the machine from the driver's start-up state.
    void run(const std::function<void()>& body)
    {
        RunResult result = pc.run([&] {
            com_startup_state();
            body();
            return int16_t(0);
        });
        EXPECT_FALSE(result.stuck);
    }

    ComConfig config(const LineSettings& line = {})
    {
        rx_buffer.assign(line.rx_size + 1u, 0xEE);
        tx_buffer.assign(line.tx_size + 1u, 0xEE);
        return ComConfig { line.speed, line.data_bits, line.stop_bits, line.parity, line.flow,
            line.rx_size, rx_buffer.data(), line.tx_size, tx_buffer.data() };
    }

    void open(const LineSettings& line = {})
    {
        ComConfig settings = config(line);
        ASSERT_EQ(com_open(&settings), 0);
    }

    // One character from the far end, given time to arrive and to be
    // answered (one character time at 19200 bps is 0.52 ms).
    void deliver(uint8_t data, bool bad_parity = false, bool bad_stop = false)
    {
        peer.send_now(data, bad_parity, bad_stop);
        wait_ms(2);
    }

    // Takes one entry. The machine takes a run of services that touch only
    // the interrupt flag for an idle poll, and with nothing scheduled for a
    // program that waits forever; a run of takes changes the queue, so each
    // is followed by a service that counts as work.
    uint16_t take(uint8_t& data)
    {
        uint16_t status = com_get(&data);
        wait_ms(0);
        return status;
    }

    QueueStatus queues()
    {
        QueueStatus status {};
        com_queue_status(&status);
        return status;
    }

    Pc98& machine() { return pc.machine(); }

    VirtualPc pc;
    ScriptPeer peer;
    std::vector<uint8_t> rx_buffer;
    std::vector<uint8_t> tx_buffer;
};
