// Opening and closing the RS-232C port: the chips' programming as the bus
// sees it, what close gives back, refusals, line speeds and formats, and
// the handler's port accesses.
#include "support/driver_fixture.h"

#include <tuple>

using bus::in;
using bus::on;
using bus::out;
using bus::wait;

namespace {

// Everything the driver keeps, to tell whether a call changed any of it.
auto queue_fields(const ComQueue& q)
{
    return std::tuple(q.base, q.end, q.capacity, q.high_mark, q.low_mark, q.write_pos, q.read_pos, q.count,
        q.stopped, q.error_latch);
}

auto driver_state()
{
    return std::tuple(queue_fields(rx_queue), queue_fields(tx_queue), xoff_pending, xon_pending, tx_active,
        xonxoff_mode, rts_mode, command_byte, port_open, saved_vector, saved_port_c, saved_pic_mask);
}

// The handler's run after com_open, when the transmitter is ready and
// nothing waits: sources off, status, receiver interrupt back on, EOI.
std::vector<BusAccess> idle_transmit_interrupt(uint8_t port_c_on_entry, uint8_t status)
{
    return {
        in(0x35, port_c_on_entry), wait(), out(0x35, uint8_t(port_c_on_entry & 0xFA)),
        in(0x32, status), wait(), wait(),
        out(0x37, 0x01), wait(),
        out(0x00, 0x20),
    };
}

}

using ComPortTest = DriverTest;

TEST_F(ComPortTest, OpenProgramsTheChipsInOrderAndKeepsWhatItFound)
{
    run([&] {
        machine().set_trace(true);
        open({ .rx_size = 1024, .tx_size = 32, .flow = 1, .speed = 8 });

        // Port C 0xB8 and mask 0xBD are what the BIOS left.
        std::vector<BusAccess> expected = {
            out(0x77, 0xB6), out(0x75, 0x08), out(0x75, 0x00),
            out(0x32, 0x00), wait(), wait(),
            out(0x32, 0x00), wait(), wait(),
            out(0x32, 0x00), wait(), wait(),
            out(0x32, 0x40), wait(), wait(),
            out(0x32, 0x4E), wait(), wait(),
            out(0x32, 0x37), wait(), wait(),
            in(0x35, 0xB8), wait(), out(0x35, 0xBD),
            in(0x02, 0xBD), out(0x02, 0xAD),
        };
        // The first transmitter-ready interrupt comes only once the caller's
        // interrupt state is back, and sends nothing.
        auto first = idle_transmit_interrupt(0xBD, 0x85);
        expected.insert(expected.end(), first.begin(), first.end());
        EXPECT_EQ(machine().trace(), expected);

        EXPECT_EQ(saved_port_c, 0xB8);
        EXPECT_EQ(saved_pic_mask, 0xBD);
        EXPECT_EQ(saved_vector, Pc98::default_vector(0x0C));
        EXPECT_EQ(machine().vector(0x0C), &com_isr);
        EXPECT_EQ(port_open, 1);
        EXPECT_EQ(command_byte, 0x37);
        EXPECT_EQ(tx_active, 0);
        EXPECT_EQ(machine().pic().mask(), 0xAD);
        EXPECT_EQ(machine().system_port().port_c(), 0xB9); // receiver interrupt on, transmitter's off
        EXPECT_EQ(rx_queue.capacity, 512);
        EXPECT_EQ(tx_queue.capacity, 32);
        EXPECT_TRUE(machine().interrupt_flag());
    });
}

TEST_F(ComPortTest, OpenWithInterruptsDisabledLeavesThemSoAndTakesNoInterrupt)
{
    run([&] {
        uint16_t saved = interrupts_save_disable();
        open();
        EXPECT_FALSE(machine().interrupt_flag());
        EXPECT_EQ(machine().interrupts_taken(0x0C), 0u);
        interrupts_restore(saved);
        EXPECT_EQ(machine().interrupts_taken(0x0C), 1u);
    });
}

struct CloseCase {
    uint8_t pic_mask;
    uint8_t port_c;
};
// The name the test runner shows for a case.
void PrintTo(const CloseCase& c, std::ostream* out)
{
    *out << "PIC mask " << std::hex << int(c.pic_mask) << ", port C " << int(c.port_c);
}


class ComCloseTest : public DriverTest, public ::testing::WithParamInterface<CloseCase> {
protected:
    ComCloseTest()
        : DriverTest(Pc98::Setup { .pic_mask = GetParam().pic_mask, .port_c = GetParam().port_c })
    {
    }
};

TEST_P(ComCloseTest, CloseGivesBackMaskPortCAndVector)
{
    const CloseCase c = GetParam();
    run([&] {
        open();
        // Port C after open: TxEMPTY's enable off, RxRDY's on, TxRDY's off
        // again after the first interrupt.
        uint8_t port_c_open = uint8_t((c.port_c & 0xF8) | 0x01);
        uint8_t mask_open = uint8_t(c.pic_mask & 0xEF);
        ASSERT_EQ(machine().system_port().port_c(), port_c_open);
        ASSERT_EQ(machine().pic().mask(), mask_open);

        machine().set_trace(true);
        EXPECT_EQ(com_close(), 0);
        std::vector<BusAccess> expected = {
            in(0x02, mask_open), out(0x02, c.pic_mask),
            in(0x35, port_c_open), wait(), out(0x35, c.port_c),
        };
        EXPECT_EQ(machine().trace(), expected);
        EXPECT_EQ(machine().pic().mask(), c.pic_mask);
        EXPECT_EQ(machine().system_port().port_c(), c.port_c);
        EXPECT_EQ(machine().vector(0x0C), Pc98::default_vector(0x0C));
        EXPECT_EQ(port_open, 0);
        // The USART keeps its mode and command.
        EXPECT_EQ(machine().usart().mode_byte(), 0x4E);
        EXPECT_EQ(machine().usart().command_byte(), 0x37);

        // A second close, like one without an open, touches nothing.
        machine().clear_trace();
        EXPECT_EQ(com_close(), 0x100);
        EXPECT_TRUE(machine().trace().empty());
        EXPECT_EQ(machine().vector(0x0C), Pc98::default_vector(0x0C));
    });
}

INSTANTIATE_TEST_SUITE_P(BiosStates, ComCloseTest,
    ::testing::Values(CloseCase { 0xBD, 0xB8 },   // IRQ 4 masked, no RS-232C source enabled
        CloseCase { 0x2D, 0x3F }));              // IRQ 4 already unmasked, all three enables set

TEST_F(ComPortTest, CloseWithoutOpenTouchesNothing)
{
    run([&] {
        machine().set_trace(true);
        EXPECT_EQ(com_close(), 0x100);
        EXPECT_TRUE(machine().trace().empty());
        EXPECT_EQ(machine().vector(0x0C), Pc98::default_vector(0x0C));
    });
}

TEST_F(ComPortTest, RefusedSettingsChangeNoPortVectorOrDriverState)
{
    struct Case {
        const char* what;
        void (*spoil)(ComConfig&);
    };
    const Case cases[] = {
        { "speed 11", [](ComConfig& c) { c.speed = 11; } },
        { "speed 0xFFFF", [](ComConfig& c) { c.speed = 0xFFFF; } },
        { "data_bits 4", [](ComConfig& c) { c.data_bits = 4; } },
        { "data_bits 0xFF", [](ComConfig& c) { c.data_bits = 0xFF; } },
        { "stop_bits 3", [](ComConfig& c) { c.stop_bits = 3; } },
        { "parity 3", [](ComConfig& c) { c.parity = 3; } },
        { "flow 3", [](ComConfig& c) { c.flow = 3; } },
        { "rx_size 0", [](ComConfig& c) { c.rx_size = 0; } },
        { "rx_size 1", [](ComConfig& c) { c.rx_size = 1; } },
        { "tx_size 0", [](ComConfig& c) { c.tx_size = 0; } },
    };
    run([&] {
        // Leave state from an earlier opening behind, so that any change shows.
        open({ .flow = 1 });
        wait_ms(5);
        ASSERT_EQ(com_close(), 0);
        std::vector<uint8_t> other_rx(64), other_tx(64);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ComConfig settings { 2, 2, 2, 2, 2, 64, other_rx.data(), 64, other_tx.data() };
            c.spoil(settings);
            auto before = driver_state();
            machine().clear_trace();
            machine().set_trace(true);
            EXPECT_EQ(com_open(&settings), -1);
            machine().set_trace(false);
            EXPECT_TRUE(machine().trace().empty());
            EXPECT_EQ(machine().vector(0x0C), Pc98::default_vector(0x0C));
            EXPECT_TRUE(driver_state() == before);
        }
    });
}

TEST_F(ComPortTest, TheLargestValueOfEveryFieldIsAccepted)
{
    run([&] {
        std::vector<uint8_t> rx(2), tx(1);
        ComConfig settings { 10, 3, 2, 2, 2, 2, rx.data(), 1, tx.data() };
        EXPECT_EQ(com_open(&settings), 0);
        EXPECT_EQ(rx_queue.capacity, 1);
        EXPECT_EQ(tx_queue.capacity, 1);
        EXPECT_EQ(rts_mode, 1);
        EXPECT_EQ(xonxoff_mode, 0);
        EXPECT_EQ(com_close(), 0);
    });
}

struct ClockCase {
    bool clock_8mhz;
    uint16_t divisors[11];
    uint32_t speeds[11];
};
void PrintTo(const ClockCase& c, std::ostream* out) { *out << (c.clock_8mhz ? "1.9968 MHz" : "2.4576 MHz"); }


class ComClockTest : public DriverTest, public ::testing::WithParamInterface<ClockCase> {
protected:
    ComClockTest()
        : DriverTest(Pc98::Setup { .clock_8mhz = GetParam().clock_8mhz })
    {
    }
};

TEST_P(ComClockTest, EverySpeedCodeLoadsItsDivisor)
{
    const ClockCase c = GetParam();
    run([&] {
        for (uint16_t code = 0; code < 11; ++code) {
            SCOPED_TRACE(code);
            machine().clear_trace();
            machine().set_trace(true);
            open({ .speed = code });
            machine().set_trace(false);
            const auto& trace = machine().trace();
            ASSERT_GE(trace.size(), 3u);
            EXPECT_EQ(trace[1], out(0x75, uint8_t(c.divisors[code] & 0xFF)));
            EXPECT_EQ(trace[2], out(0x75, uint8_t(c.divisors[code] >> 8)));
            EXPECT_EQ(machine().timer().count(2), c.divisors[code]);
            EXPECT_EQ(machine().usart().format().bits_per_second(), c.speeds[code]);
            ASSERT_EQ(com_close(), 0);
        }
    });
}

TEST_P(ComClockTest, SpeedCodesAllowedOnThisClock)
{
    const bool fast_clock_allows_8 = GetParam().clock_8mhz;
    run([&] {
        EXPECT_EQ(com_speed_valid(-1), 0);
        EXPECT_EQ(com_speed_valid(0), 1);
        EXPECT_EQ(com_speed_valid(7), 1);
        EXPECT_EQ(com_speed_valid(8), fast_clock_allows_8 ? 1 : 0);
        EXPECT_EQ(com_speed_valid(9), 0);
        EXPECT_EQ(com_speed_valid(INT16_MIN), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(TimerClocks, ComClockTest,
    ::testing::Values(
        ClockCase { false, { 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2 },
            { 75, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 76800 } },
        ClockCase { true, { 1664, 832, 416, 208, 104, 52, 26, 13, 6, 3, 2 },
            { 75, 150, 300, 600, 1200, 2400, 4800, 9600, 20800, 41600, 62400 } }),
    [](const auto& p) { return p.param.clock_8mhz ? std::string("Clock1_9968MHz") : std::string("Clock2_4576MHz"); });

TEST_F(ComPortTest, ModeBytesFromTheFormatFields)
{
    struct Case {
        uint8_t data_bits, stop_bits, parity;
        uint8_t mode;
        CharacterFormat format;
    };
    const Case cases[] = {
        { 3, 0, 0, 0x4E, { 8, CharacterFormat::parity_none, 2 } },
        { 2, 2, 1, 0xFA, { 7, CharacterFormat::parity_even, 4 } },
        { 0, 1, 2, 0x92, { 5, CharacterFormat::parity_odd, 3 } },
    };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(int(c.mode));
            machine().clear_trace();
            machine().set_trace(true);
            open({ .data_bits = c.data_bits, .stop_bits = c.stop_bits, .parity = c.parity });
            machine().set_trace(false);
            ASSERT_GE(machine().trace().size(), 17u);
            EXPECT_EQ(machine().trace()[15], out(0x32, c.mode)); // right after the internal reset
            EXPECT_EQ(machine().usart().mode_byte(), c.mode);
            CharacterFormat format = machine().usart().format();
            EXPECT_EQ(format.data_bits, c.format.data_bits);
            EXPECT_EQ(format.parity, c.format.parity);
            EXPECT_EQ(format.stop_half_bits, c.format.stop_half_bits);
            ASSERT_EQ(com_close(), 0);
        }
    });
}

TEST_F(ComPortTest, FlowCodeChoosesOneModeOnly)
{
    run([&] {
        const uint8_t expected[3][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 } }; // xonxoff_mode, rts_mode
        for (uint8_t flow = 0; flow < 3; ++flow) {
            open({ .flow = flow });
            EXPECT_EQ(xonxoff_mode, expected[flow][0]) << int(flow);
            EXPECT_EQ(rts_mode, expected[flow][1]) << int(flow);
            ASSERT_EQ(com_close(), 0);
        }
    });
}

struct ReceiveTraceCase {
    const char* what;
    bool bad_stop;
    std::vector<BusAccess> after_data; // between the data read and the receiver's enable
    uint8_t status;
};
void PrintTo(const ReceiveTraceCase& c, std::ostream* out) { *out << c.what; }


class ComReceiveTraceTest : public DriverTest, public ::testing::WithParamInterface<ReceiveTraceCase> { };

TEST_P(ComReceiveTraceTest, HandlerAccessesForAReceivedByte)
{
    const ReceiveTraceCase& c = GetParam();
    run([&] {
        open();
        machine().set_trace(true);
        deliver('A', false, c.bad_stop);
        std::vector<BusAccess> expected = {
            in(0x35, 0xB9), wait(), out(0x35, 0xB8),
            in(0x32, c.status), wait(), wait(),
            in(0x30, 'A'),
        };
        expected.insert(expected.end(), c.after_data.begin(), c.after_data.end());
        expected.insert(expected.end(), { out(0x37, 0x01), wait(), out(0x00, 0x20) });
        EXPECT_EQ(machine().trace(), expected);
        uint8_t data = 0;
        EXPECT_EQ(com_get(&data), c.status);
        EXPECT_EQ(data, 'A');
    });
}

INSTANTIATE_TEST_SUITE_P(Bytes, ComReceiveTraceTest,
    ::testing::Values(ReceiveTraceCase { "clean", false, {}, 0x87 },
        // The error flags are reset by rewriting the command byte.
        // The handler has let interrupts in again by then.
        ReceiveTraceCase { "framing_error", true, { on(out(0x32, 0x37)), on(wait()), on(wait()) }, 0xA7 }),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(ComPortTest, HandlerAccessesForATransmittedByte)
{
    run([&] {
        open();
        machine().set_trace(true);
        EXPECT_EQ(com_put('B'), 0);
        std::vector<BusAccess> expected = {
            out(0x37, 0x05), // com_put: transmitter-ready interrupt on
            in(0x35, 0xBD), wait(), out(0x35, 0xB8),
            in(0x32, 0x85), wait(), wait(),
            on(out(0x30, 'B')), // sent with interrupts enabled
            out(0x37, 0x01), wait(),
            out(0x00, 0x20), // nothing more to send: the transmitter's interrupt stays off
        };
        EXPECT_EQ(machine().trace(), expected);
        EXPECT_EQ(tx_active, 0);
        wait_ms(2);
        EXPECT_EQ(peer.received_bytes(), std::vector<uint8_t> { 'B' });
        EXPECT_EQ(machine().interrupts_taken(0x0C), 2u);
    });
}
