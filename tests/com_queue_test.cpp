// The driver's queues and flow control as the main line and the far end
// see them: marks, XON/XOFF recognition, loss, line errors, breaks, the
// peer's hold, RTS, the line operations and the interrupt state.
#include "support/driver_fixture.h"

#include <algorithm>

using bus::in;
using bus::on;
using bus::out;
using bus::wait;

namespace {

// A data byte that is neither XON nor XOFF.
uint8_t data_byte(unsigned i) { return uint8_t(0x20 + i % 0x5F); }

}

using ComQueueTest = DriverTest;

struct MarkCase {
    uint16_t rx_size;
    uint16_t stop_at_entry;   // the stored entry that asks the peer to stop
    uint16_t release_at_left; // entries left by the take that lets it go on
};
// The name the test runner shows for a case.
void PrintTo(const MarkCase& c, std::ostream* out) { *out << "receive buffer " << c.rx_size; }


class ComMarkTest : public DriverTest, public ::testing::WithParamInterface<MarkCase> { };

TEST_P(ComMarkTest, XoffAboveTheHighMarkAndXonAtTheLowMark)
{
    const MarkCase c = GetParam();
    run([&] {
        open({ .rx_size = c.rx_size, .flow = 1 });
        for (unsigned k = 1; k <= c.stop_at_entry; ++k) {
            deliver(data_byte(k));
            bool stopped = k >= c.stop_at_entry;
            QueueStatus s = queues();
            ASSERT_EQ(s.rx_count, k);
            ASSERT_EQ(s.rx_stopped, stopped ? 1 : 0) << "after entry " << k;
            ASSERT_EQ(peer.received_bytes(), stopped ? std::vector<uint8_t> { 0x13 } : std::vector<uint8_t> {})
                << "after entry " << k;
        }
        for (unsigned k = 1; k <= c.stop_at_entry; ++k) {
            uint8_t data = 0;
            uint16_t status = take(data);
            ASSERT_EQ(data, data_byte(k));
            ASSERT_EQ(status & 0xFF78, 0);
            ASSERT_NE(status & 0x02, 0);
            unsigned left = c.stop_at_entry - k;
            // The release asks for the XON, which the handler sends at once.
            bool released = left <= c.release_at_left;
            ASSERT_EQ(queues().rx_stopped, released ? 0 : 1) << left << " left";
            if (left == c.release_at_left + 1u) {
                ASSERT_EQ(xon_pending, 0);
            }
        }
        wait_ms(2);
        EXPECT_EQ(peer.received_bytes(), (std::vector<uint8_t> { 0x13, 0x11 }));
    });
}

INSTANTIATE_TEST_SUITE_P(Capacities, ComMarkTest,
    ::testing::Values(MarkCase { 1024, 385, 128 }, MarkCase { 32, 13, 4 }, MarkCase { 2, 1, 0 }),
    [](const auto& p) { return "Capacity" + std::to_string(p.param.rx_size / 2); });

TEST_F(ComQueueTest, GetOnAnEmptyQueueAsksNoReleaseEvenWhileThePeerIsStopped)
{
    run([&] {
        open({ .rx_size = 32, .flow = 1 });
        rx_queue.stopped = 1;
        machine().set_trace(true);
        uint8_t data = 0x5A;
        EXPECT_EQ(com_get(&data), 0xFE00);
        EXPECT_EQ(data, 0x5A);
        EXPECT_TRUE(machine().trace().empty());
        EXPECT_EQ(xon_pending, 0);
        EXPECT_EQ(tx_active, 0);
        wait_ms(2);
        EXPECT_TRUE(peer.received().empty());
    });
}

struct FlowCharCase {
    uint8_t flow;
    bool bad_stop;
};
void PrintTo(const FlowCharCase& c, std::ostream* out)
{
    *out << "flow " << int(c.flow) << (c.bad_stop ? ", framing error" : ", clean");
}


class ComFlowCharTest : public DriverTest, public ::testing::WithParamInterface<FlowCharCase> { };

TEST_P(ComFlowCharTest, XonAndXoffAreFlowControlOnlyInXonXoffMode)
{
    const FlowCharCase c = GetParam();
    const bool recognised = c.flow == 1;
    const uint16_t error_bit = c.bad_stop ? 0x20 : 0;
    run([&] {
        open({ .flow = c.flow });
        deliver(0x13, false, c.bad_stop);
        QueueStatus s = queues();
        EXPECT_EQ(s.rx_count, recognised ? 0 : 1);
        EXPECT_EQ(s.tx_held, recognised ? 1 : 0);
        EXPECT_EQ(machine().usart().status() & 0x38, 0); // the error flags were reset

        deliver(0x11, false, c.bad_stop);
        s = queues();
        EXPECT_EQ(s.rx_count, recognised ? 0 : 2);
        EXPECT_EQ(s.tx_held, 0);

        if (!recognised) {
            for (uint8_t expected : { uint8_t(0x13), uint8_t(0x11) }) {
                uint8_t data = 0;
                uint16_t status = take(data);
                EXPECT_EQ(data, expected);
                EXPECT_EQ(status & 0x3A, 0x02 | error_bit);
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, ComFlowCharTest,
    ::testing::Values(FlowCharCase { 1, false }, FlowCharCase { 1, true }, FlowCharCase { 0, false },
        FlowCharCase { 0, true }, FlowCharCase { 2, false }),
    [](const auto& p) {
        return "Flow" + std::to_string(p.param.flow) + (p.param.bad_stop ? "FramingError" : "Clean");
    });

TEST_F(ComQueueTest, AFullReceiveQueueLosesTheByteAndReportsItOnce)
{
    run([&] {
        open({ .rx_size = 32, .flow = 0 });
        for (unsigned k = 0; k < 17; ++k)
            deliver(data_byte(k));
        QueueStatus s {};
        EXPECT_EQ(com_queue_status(&s), 0x0200);
        EXPECT_EQ(s.rx_count, 16);
        EXPECT_EQ(s.rx_stopped, 0);
        EXPECT_EQ(com_queue_status(&s), 0);
        for (unsigned k = 0; k < 16; ++k) {
            uint8_t data = 0;
            EXPECT_EQ(take(data) & 0xFF78, 0);
            EXPECT_EQ(data, data_byte(k)) << k;
        }
        EXPECT_EQ(com_queue_status(&s), 0);
        EXPECT_EQ(s.rx_count, 0);
    });
}

TEST_F(ComQueueTest, BytesOfABreakAreDiscarded)
{
    run([&] {
        open({ .flow = 1 });
        deliver('A');
        machine().set_trace(true);
        peer.break_at(machine().now(), milliseconds(4)); // about 7 frames of zeros
        wait_ms(2);
        EXPECT_NE(machine().usart().status() & 0x40, 0);
        wait_ms(4);
        deliver('B');

        // The handler did see bytes with the break-detect bit.
        const auto& trace = machine().trace();
        size_t break_reads = 0;
        for (size_t i = 0; i + 3 < trace.size(); ++i)
            if (trace[i].port == 0x32 && !trace[i].write && (trace[i].value & 0x42) == 0x42 && trace[i + 3].port == 0x30)
                ++break_reads;
        EXPECT_GE(break_reads, 4u);

        // Only the first frame of zeros, before break detect rises, is kept
        // (as a framing error); the clean byte after it has clean status.
        struct Entry {
            uint8_t data;
            uint16_t status;
        };
        std::vector<Entry> entries;
        uint8_t data = 0;
        for (uint16_t status; (status = take(data)) != 0xFE00;)
            entries.push_back({ data, status });
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].data, 'A');
        EXPECT_EQ(entries[0].status & 0x78, 0);
        EXPECT_EQ(entries[1].data, 0x00);
        EXPECT_EQ(entries[1].status & 0x78, 0x20);
        EXPECT_EQ(entries[2].data, 'B');
        EXPECT_EQ(entries[2].status & 0x78, 0);
        QueueStatus s {};
        EXPECT_EQ(com_queue_status(&s), 0);
    });
}

TEST_F(ComQueueTest, ErrorBytesAreStoredWithTheirStatus)
{
    struct Case {
        const char* what;
        uint8_t parity;
        uint16_t error_bit;
    };
    const Case cases[] = { { "parity", 1, 0x08 }, { "framing", 0, 0x20 }, { "overrun", 0, 0x10 } };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            open({ .flow = 1, .parity = c.parity });
            uint8_t expected_data = 'E';
            if (c.error_bit == 0x08) {
                deliver('E', true, false);
            } else if (c.error_bit == 0x20) {
                deliver('E', false, true);
            } else {
                // The handler is kept out for two characters: the second
                // replaces the first.
                uint16_t saved = interrupts_save_disable();
                peer.send_now('D');
                peer.send_now('E');
                wait_ms(3);
                interrupts_restore(saved);
            }
            deliver('Z');
            uint8_t data = 0;
            EXPECT_EQ(take(data) & 0x78, c.error_bit);
            EXPECT_EQ(data, expected_data);
            EXPECT_EQ(take(data) & 0x78, 0);
            EXPECT_EQ(data, 'Z');
            EXPECT_EQ(take(data), 0xFE00);
            ASSERT_EQ(com_close(), 0);
        }
    });
}

TEST_F(ComQueueTest, PeerHoldStopsDataButNotOurFlowControl)
{
    run([&] {
        open({ .rx_size = 32, .tx_size = 4, .flow = 1 });
        deliver(0x13);
        ASSERT_EQ(queues().tx_held, 1);

        for (uint8_t b : { 'a', 'b', 'c', 'd' })
            EXPECT_EQ(com_put(b), 0);
        EXPECT_EQ(com_put('e'), 0xFF00);
        EXPECT_EQ(queues().tx_count, 4);

        // Held with nothing else to send: the transmitter's interrupt is off
        // and the handler is not raised again.
        uint64_t interrupts = machine().interrupts_taken(0x0C);
        wait_ms(10);
        EXPECT_EQ(machine().interrupts_taken(0x0C), interrupts);
        EXPECT_EQ(machine().system_port().port_c() & 0x04, 0);
        EXPECT_EQ(tx_active, 0);
        EXPECT_TRUE(peer.received().empty());

        // Our receive queue fills: the XOFF goes out through the hold.
        for (unsigned k = 0; k < 13; ++k)
            deliver(data_byte(k));
        EXPECT_EQ(peer.received_bytes(), std::vector<uint8_t> { 0x13 });
        EXPECT_EQ(queues().rx_stopped, 1);
        EXPECT_EQ(machine().system_port().port_c() & 0x04, 0);

        // Drained to the low mark: the XON goes out through the hold too.
        uint8_t data = 0;
        for (unsigned k = 0; k < 9; ++k)
            take(data);
        wait_ms(2);
        EXPECT_EQ(peer.received_bytes(), (std::vector<uint8_t> { 0x13, 0x11 }));
        EXPECT_EQ(queues().tx_count, 4);

        // The peer's XON lets the data go, in order.
        deliver(0x11);
        wait_ms(5);
        EXPECT_EQ(peer.received_bytes(), (std::vector<uint8_t> { 0x13, 0x11, 'a', 'b', 'c', 'd' }));
        EXPECT_EQ(queues().tx_count, 0);
        EXPECT_EQ(tx_active, 0);
        EXPECT_EQ(tx_queue.read_pos, tx_queue.base);
        EXPECT_EQ(tx_queue.write_pos, tx_queue.base);
    });
}

TEST_F(ComQueueTest, XoffPendingWhileTheTransmitterIsBusyGoesBeforeQueuedData)
{
    run([&] {
        open({ .rx_size = 2, .tx_size = 8, .flow = 1 });
        // Fill the transmitter and its queue, then let one character in:
        // capacity 1 asks for the stop at once.
        for (unsigned k = 0; k < 8; ++k)
            ASSERT_EQ(com_put(data_byte(k)), 0);
        peer.send_now('x');
        wait_ms(20);
        auto bytes = peer.received_bytes();
        ASSERT_EQ(bytes.size(), 9u);
        auto xoff = std::find(bytes.begin(), bytes.end(), 0x13);
        ASSERT_NE(xoff, bytes.end());
        // 'x' arrives after the first character was written; the XOFF takes
        // the next free transmitter slot ahead of the five still queued.
        EXPECT_LE(xoff - bytes.begin(), 3);
        bytes.erase(xoff);
        for (unsigned k = 0; k < 8; ++k)
            EXPECT_EQ(bytes[k], data_byte(k));
    });
}

// The XON becomes due while the transmitter is busy with the last data
// byte and nothing more is queued, and a character arrives before the
// transmitter is free: the handler that takes it cannot send the XON yet,
// and must leave the transmitter's interrupt on for it. Off, the XON would
// never go (the program has emptied its queue), and the device would wait
// for ever.
TEST_F(ComQueueTest, AnXonDueWhileTheTransmitterIsBusyStillGoesWithNothingElseToSend)
{
    run([&] {
        open({ .rx_size = 32, .tx_size = 8, .flow = 1 });
        for (unsigned k = 0; k < 13; ++k)
            deliver(data_byte(k));
        ASSERT_EQ(peer.received_bytes(), std::vector<uint8_t> { 0x13 });
        // In flight now, arriving one character time later.
        peer.send_now('x');
        // One byte in the shift register and one in the buffer, for that
        // character time; then the queue is drained below the low mark.
        EXPECT_EQ(com_put('a'), 0);
        EXPECT_EQ(com_put('b'), 0);
        uint8_t data = 0;
        for (unsigned k = 0; k < 9; ++k)
            take(data);
        wait_ms(10);
        EXPECT_EQ(peer.received_bytes(), (std::vector<uint8_t> { 0x13, 'a', 'b', 0x11 }));
        EXPECT_EQ(queues().rx_stopped, 0);
    });
}

TEST_F(ComQueueTest, RtsFlowControlDropsAndRaisesRts)
{
    run([&] {
        open({ .rx_size = 32, .flow = 2 });
        ASSERT_TRUE(peer.pc_rts());
        for (unsigned k = 1; k <= 13; ++k) {
            deliver(data_byte(k));
            EXPECT_EQ(peer.pc_rts(), k < 13) << k;
            EXPECT_EQ(queues().rx_stopped, k < 13 ? 0 : 1) << k;
        }
        EXPECT_EQ(command_byte, 0x17);
        uint8_t data = 0;
        for (unsigned left = 12; left >= 4; --left) {
            take(data);
            EXPECT_EQ(peer.pc_rts(), left <= 4) << left;
        }
        EXPECT_EQ(command_byte, 0x37);
        EXPECT_EQ(queues().rx_stopped, 0);
        EXPECT_TRUE(peer.received().empty()); // no XON or XOFF in this mode
    });
}

TEST_F(ComQueueTest, PositionsComeBackToBaseAndAnOddLastByteIsNeverUsed)
{
    run([&] {
        open({ .rx_size = 33, .tx_size = 5, .flow = 0 });
        EXPECT_EQ(rx_queue.capacity, 16);
        EXPECT_EQ(rx_queue.end, rx_buffer.data() + 32);
        for (unsigned round = 0; round < 2; ++round) {
            for (unsigned k = 0; k < 16; ++k)
                deliver(data_byte(16 * round + k));
            EXPECT_EQ(rx_queue.write_pos, rx_queue.base);
            for (unsigned k = 0; k < 16; ++k) {
                uint8_t data = 0;
                take(data);
                EXPECT_EQ(data, data_byte(16 * round + k));
            }
            EXPECT_EQ(rx_queue.read_pos, rx_queue.base);
            for (unsigned k = 0; k < 5; ++k)
                ASSERT_EQ(com_put(data_byte(k)), 0);
            wait_ms(5);
            EXPECT_EQ(tx_queue.write_pos, tx_queue.base);
            EXPECT_EQ(tx_queue.read_pos, tx_queue.base);
        }
        EXPECT_EQ(rx_buffer[32], 0xEE);
        EXPECT_EQ(peer.received().size(), 10u);
    });
}

TEST_F(ComQueueTest, LineStatusReadsTheUsartAndPortBAndTakesTheLatch)
{
    run([&] {
        open({ .rx_size = 2, .flow = 0 });
        deliver('1');
        deliver('2'); // lost
        machine().set_trace(true);
        uint16_t line = 0;
        EXPECT_EQ(com_line_status(&line), 0x0200);
        const auto& trace = machine().trace();
        ASSERT_EQ(trace.size(), 5u);
        EXPECT_EQ(trace[0].port, 0x32);
        EXPECT_FALSE(trace[0].write);
        EXPECT_EQ(trace[1], wait());
        EXPECT_EQ(trace[2], wait());
        EXPECT_EQ(trace[3].port, 0x33);
        EXPECT_FALSE(trace[3].write);
        EXPECT_EQ(trace[4], wait());
        EXPECT_EQ(line, uint16_t(trace[0].value << 8 | trace[3].value));
        EXPECT_EQ(trace[0].value & 0x80, 0x80); // DSR from the far end
        EXPECT_EQ(trace[3].value & 0x60, 0);    // CS and CD active (low)

        QueueStatus s {};
        EXPECT_EQ(com_queue_status(&s), 0);
        EXPECT_EQ(com_line_status(&line), 0);
    });
}

TEST_F(ComQueueTest, SetCommandAndSendBreak)
{
    run([&] {
        open();
        machine().set_trace(true);
        EXPECT_EQ(com_set_command(0x17), 0);
        EXPECT_EQ(machine().trace(), (std::vector<BusAccess> { out(0x32, 0x17), wait(), wait() }));
        EXPECT_EQ(machine().usart().command_byte(), 0x17);
        EXPECT_FALSE(peer.pc_rts());
        com_set_command(0x37);

        // The handler keeps receiving during the 300 ms.
        Time start = machine().now();
        peer.send_at(start + milliseconds(100), 'k');
        EXPECT_EQ(com_send_break(), 0);
        ASSERT_EQ(peer.pc_breaks().size(), 2u);
        EXPECT_TRUE(peer.pc_breaks()[0].on);
        EXPECT_FALSE(peer.pc_breaks()[1].on);
        Time length = peer.pc_breaks()[1].time - peer.pc_breaks()[0].time;
        EXPECT_GE(length, milliseconds(300));
        EXPECT_LT(length, milliseconds(301));
        EXPECT_EQ(command_byte, 0x37);
        EXPECT_EQ(queues().rx_count, 1);
    });
}

// Every port access of the stop and the release of the peer, with the
// interrupt flag at each: the handler decides on the stop with interrupts
// disabled, sends with them enabled; the release in com_get runs with them
// disabled, and the TxRDY interrupt that sends the XON follows it.
struct FlowTraceCase {
    const char* what;
    uint8_t flow;
    std::vector<BusAccess> stop;    // the handler's accesses for the 13th entry
    std::vector<BusAccess> release; // from the take that leaves 4 entries
    std::vector<uint8_t> sent;      // what the peer got in all
};
void PrintTo(const FlowTraceCase& c, std::ostream* out) { *out << c.what; }


// The handler's entry and exit around what each case does.
std::vector<BusAccess> handler(uint8_t port_c, uint8_t status, std::vector<BusAccess> work)
{
    std::vector<BusAccess> accesses = { in(0x35, port_c), wait(), out(0x35, uint8_t(port_c & 0xFA)), in(0x32, status), wait(), wait() };
    accesses.insert(accesses.end(), work.begin(), work.end());
    accesses.insert(accesses.end(), { out(0x37, 0x01), wait(), out(0x00, 0x20) });
    return accesses;
}

std::vector<BusAccess> joined(std::vector<BusAccess> first, const std::vector<BusAccess>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class ComFlowTraceTest : public DriverTest, public ::testing::WithParamInterface<FlowTraceCase> { };

TEST_P(ComFlowTraceTest, StopAndRelease)
{
    const FlowTraceCase& c = GetParam();
    run([&] {
        open({ .rx_size = 32, .flow = c.flow }); // 16 entries: high mark 12, low mark 4
        for (unsigned k = 1; k <= 12; ++k)
            deliver(data_byte(k));
        machine().clear_trace();
        machine().set_trace(true);
        deliver(data_byte(13));
        EXPECT_EQ(machine().trace(), c.stop);
        EXPECT_EQ(queues().rx_stopped, 1);

        uint8_t data = 0;
        for (unsigned k = 1; k <= 8; ++k)
            take(data);
        machine().clear_trace();
        take(data);
        EXPECT_EQ(machine().trace(), c.release);
        EXPECT_EQ(queues().rx_stopped, 0);
        wait_ms(2); // the XON's own time on the wire
        EXPECT_EQ(peer.received_bytes(), c.sent);
    });
}

INSTANTIATE_TEST_SUITE_P(Flow, ComFlowTraceTest,
    ::testing::Values(
        FlowTraceCase { "xon_xoff", 1,
            // The stop is asked for, and the XOFF goes out in the same interrupt.
            handler(0xB9, 0x87, { in(0x30, data_byte(13)), on(out(0x30, 0x13)) }),
            // The release turns the TxRDY interrupt on; its handler sends the XON.
            joined({ out(0x37, 0x05), wait() }, handler(0xBD, 0x85, { on(out(0x30, 0x11)) })),
            { 0x13, 0x11 } },
        FlowTraceCase { "rts", 2,
            // RTS drops before interrupts are let in again.
            handler(0xB9, 0x87, { in(0x30, data_byte(13)), out(0x32, 0x17), wait(), wait() }),
            { out(0x32, 0x37), wait(), wait() },
            {} }),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(ComQueueTest, SendBreakTrace)
{
    run([&] {
        open();
        wait_ms(1);
        machine().set_trace(true);
        EXPECT_EQ(com_send_break(), 0);
        EXPECT_EQ(machine().trace(), (std::vector<BusAccess> {
            out(0x32, 0x3F), wait(), wait(), // break on
            out(0x32, 0x37), wait(), wait(), // 300 ms later, off
        }));
    });
}

TEST_F(ComQueueTest, ResetEmptiesBothQueuesAndKeepsTheSettings)
{
    run([&] {
        open({ .rx_size = 32, .tx_size = 4, .flow = 1 });
        deliver(0x13); // the peer holds us
        for (uint8_t b : { 'a', 'b', 'c' })
            com_put(b);
        for (unsigned k = 0; k < 17; ++k)
            deliver(data_byte(k)); // the 13th stops the peer, the 17th is lost
        machine().clear_trace();
        machine().set_trace(true);
        EXPECT_EQ(com_reset(), 0);
        EXPECT_EQ(machine().trace(), (std::vector<BusAccess> { out(0x32, 0x37), wait(), wait() }));
        QueueStatus s {};
        EXPECT_EQ(com_queue_status(&s), 0);
        EXPECT_EQ(s.rx_count, 0);
        EXPECT_EQ(s.rx_stopped, 0);
        EXPECT_EQ(s.tx_count, 0);
        EXPECT_EQ(s.tx_held, 0);
        EXPECT_EQ(rx_queue.read_pos, rx_queue.base);
        EXPECT_EQ(tx_queue.write_pos, tx_queue.base);
        EXPECT_EQ(rx_queue.capacity, 16);
        EXPECT_EQ(rx_queue.high_mark, 12);
        EXPECT_EQ(xonxoff_mode, 1);
        EXPECT_EQ(xon_pending | xoff_pending | tx_active, 0);
        size_t sent = peer.received().size();
        wait_ms(5);
        EXPECT_EQ(peer.received().size(), sent); // no XON, and the dropped data stays dropped
    });
}

TEST_F(ComQueueTest, MainLineOperationsKeepTheCallersInterruptState)
{
    struct Case {
        const char* what;
        void (*call)();
    };
    const Case cases[] = {
        { "com_put", [] { com_put('p'); } },
        { "com_get", [] { uint8_t d; com_get(&d); } },
        { "com_queue_status", [] { QueueStatus s; com_queue_status(&s); } },
        { "com_line_status", [] { uint16_t l; com_line_status(&l); } },
        { "com_set_command", [] { com_set_command(0x37); } },
        { "com_send_break", [] { com_send_break(); } },
        { "com_reset", [] { com_reset(); } },
    };
    run([&] {
        open({ .flow = 1 });
        for (bool enabled : { true, false }) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (enabled ? " enabled" : " disabled"));
                deliver('q'); // something for com_get
                uint16_t saved = enabled ? 0 : interrupts_save_disable();
                uint64_t taken = machine().interrupts_taken(0x0C);
                c.call();
                EXPECT_EQ(machine().interrupt_flag(), enabled);
                if (!enabled) {
                    EXPECT_EQ(machine().interrupts_taken(0x0C), taken);
                    interrupts_restore(saved);
                }
            }
        }
        uint16_t saved = interrupts_save_disable();
        EXPECT_EQ(com_close(), 0);
        EXPECT_FALSE(machine().interrupt_flag());
        interrupts_restore(saved);
    });
}
