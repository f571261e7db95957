// The 8251A USART model on its own, clocked by an 8253, with a Scheduler.
#include "machine/chips/i8251.h"
#include "machine/chips/i8253.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t clock_5mhz = 2457600; // 0000:0501 bit 7 clear

constexpr uint8_t mode_8n1_x16 = 0x4E;
constexpr uint8_t line_errors = I8251::status_pe | I8251::status_oe | I8251::status_fe;
constexpr uint8_t command_tx_rx = I8251::command_txen | I8251::command_dtr | I8251::command_rxe | I8251::command_rts;

// A USART clocked by an 8253 counter 2 at count 8 (19200 bps at x16 on the
// 2.4576 MHz clock), with every callback recorded.
class UsartTest : public ::testing::Test {
protected:
    UsartTest()
    {
        timer.out2_period_changed = [this](Time period) { usart.set_clock_period(period); };
        usart.outputs_changed = [this] {
            reported = { usart.txrdy_output(), usart.rxrdy_output(), usart.txempty_output() };
            ++outputs_calls;
        };
        usart.tx_frame_done = [this](const Frame& frame) { sent.push_back({ scheduler.now(), frame }); };
        usart.tx_break = [this](bool on) { breaks.push_back(on); };
        usart.modem_outputs_changed = [this](bool dtr, bool rts) { modem.push_back({ dtr, rts }); };
        usart.format_changed = [this](const CharacterFormat& format) { formats.push_back(format); };
        set_count(8);
    }

    void set_count(uint16_t count)
    {
        timer.write(I8253::offset_control, 0xB6);
        timer.write(I8253::offset_counter2, uint8_t(count));
        timer.write(I8253::offset_counter2, uint8_t(count >> 8));
    }
    void control(uint8_t value) { usart.write(true, value); }
    void program(uint8_t mode, uint8_t command)
    {
        control(mode);
        control(command);
    }
    uint8_t status() { return usart.read(true); }
    uint8_t data() { return usart.read(false); }
    void run_for(Time duration) { scheduler.advance_to(scheduler.now() + duration); }

    // A frame as a well-behaved sender in the USART's own format sends it.
    Frame frame(uint8_t value) const { return Frame { value, usart.format(), false, false }; }

    // The last outputs_changed call left the machine with the pins as they are.
    void expect_outputs_reported() const
    {
        std::tuple<bool, bool, bool> now { usart.txrdy_output(), usart.rxrdy_output(), usart.txempty_output() };
        EXPECT_EQ(reported, now) << "an output pin changed without outputs_changed";
    }

    Scheduler scheduler;
    I8253 timer { clock_5mhz };
    I8251 usart { scheduler };
    std::tuple<bool, bool, bool> reported { false, false, true };
    int outputs_calls = 0;
    std::vector<std::pair<Time, Frame>> sent;
    std::vector<bool> breaks;
    std::vector<std::pair<bool, bool>> modem;
    std::vector<CharacterFormat> formats;
};

// ---- 8251A control sequence ----

TEST_F(UsartTest, ResetSequenceEndsInModeFromEveryControlState)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> setup;
        I8251::ControlState state;
    };
    const Case cases[] = {
        { "mode", {}, I8251::ControlState::Mode },
        { "sync1", { 0x00 }, I8251::ControlState::Sync1 },
        { "sync2", { 0x00, 0x16 }, I8251::ControlState::Sync2 },
        { "single sync1", { 0x80 }, I8251::ControlState::Sync1 },
        { "command", { mode_8n1_x16 }, I8251::ControlState::Command },
        { "command after sync", { 0x00, 0x16, 0x16 }, I8251::ControlState::Command },
        { "command after single sync", { 0x80, 0x16 }, I8251::ControlState::Command },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usart.reset();
        for (uint8_t value : c.setup)
            control(value);
        ASSERT_EQ(usart.control_state(), c.state);
        for (uint8_t value : std::vector<uint8_t> { 0x00, 0x00, 0x00, 0x40 })
            control(value);
        EXPECT_EQ(usart.control_state(), I8251::ControlState::Mode);
        EXPECT_EQ(usart.command_byte(), 0);
        // And the chip takes a mode byte and a command again.
        program(mode_8n1_x16, command_tx_rx);
        EXPECT_EQ(usart.control_state(), I8251::ControlState::Command);
        EXPECT_EQ(usart.mode_byte(), mode_8n1_x16);
        EXPECT_EQ(usart.command_byte(), command_tx_rx);
    }
}

TEST_F(UsartTest, ZeroCommandDropsEnablesAndModemLines)
{
    program(mode_8n1_x16, command_tx_rx);
    ASSERT_EQ(modem, (std::vector<std::pair<bool, bool>> { { true, true } }));
    control(0x00);
    EXPECT_EQ(usart.command_byte(), 0);
    EXPECT_EQ(usart.control_state(), I8251::ControlState::Command);
    EXPECT_EQ(modem.back(), std::make_pair(false, false));
    // Without RxE the receiver ignores the line.
    usart.set_cts(true);
    usart.rx_frame(frame(0x41));
    EXPECT_FALSE(usart.status() & I8251::status_rxrdy);
}

TEST_F(UsartTest, ModeBytesGiveTheirFormats)
{
    const Time period = timer.out2_period();
    struct Case {
        uint8_t mode;
        uint8_t data_bits;
        uint8_t parity;
        uint8_t stop_half_bits;
        int factor;
    };
    const Case cases[] = {
        { 0x4E, 8, CharacterFormat::parity_none, 2, 16 },
        { 0xFA, 7, CharacterFormat::parity_even, 4, 16 },
        { 0x5F, 8, CharacterFormat::parity_odd, 2, 64 },
        { 0xB1, 5, CharacterFormat::parity_even, 3, 1 },
        { 0x46, 6, CharacterFormat::parity_none, 2, 16 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        usart.reset();
        formats.clear();
        control(c.mode);
        CharacterFormat expected { c.data_bits, c.parity, c.stop_half_bits, c.factor * period };
        EXPECT_EQ(usart.format(), expected);
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0], expected);
    }
}

TEST_F(UsartTest, ClockChangeReportsFormat)
{
    control(mode_8n1_x16);
    formats.clear();
    set_count(16);
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats.back(), usart.format());
    EXPECT_EQ(usart.format().bits_per_second(), 9600u);
}

// A sender that kept its speed while the PC changed its own: what read well
// before is a framing error now.
TEST_F(UsartTest, ACharacterAtTheOldSpeedAfterAClockChangeIsAFramingError)
{
    program(mode_8n1_x16, command_tx_rx);
    Frame at_19200 = frame(0x41);
    usart.rx_frame(at_19200);
    EXPECT_EQ(data(), 0x41);
    EXPECT_EQ(status() & line_errors, 0);
    set_count(16);
    usart.rx_frame(at_19200);
    EXPECT_EQ(status() & line_errors, I8251::status_fe);
    data();
    control(command_tx_rx | I8251::command_er);
    usart.rx_frame(frame(0x42));
    EXPECT_EQ(data(), 0x42);
    EXPECT_EQ(status() & line_errors, 0) << "at the new speed";
}

// With a sink the USART tells each mode and command byte in its own terms;
// with none it tells nothing.
TEST_F(UsartTest, ItsTraceTellsEachModeAndCommandByteInWords)
{
    std::vector<std::string> lines;
    usart.trace.set_sink([&](const char* chip, const std::string& line) { lines.push_back(std::string(chip) + ": " + line); });
    program(mode_8n1_x16, command_tx_rx | I8251::command_er);
    control(I8251::command_ir);
    program(0xDB, 0x00);
    usart.trace.set_sink(nullptr);
    program(mode_8n1_x16, command_tx_rx);
    const std::vector<std::string> expected = {
        "8251A: mode 0x4E: 8 data bits, no parity, stop bits 1, clock x16",
        "8251A: command 0x37: TxEN DTR RxE ER RTS",
        "8251A: command 0x40: internal reset",
        "8251A: mode 0xDB: 7 data bits, odd parity, stop bits 2, clock x64",
        "8251A: command 0x00: nothing",
    };
    EXPECT_EQ(lines, expected);
}

// ---- 8251A receiver ----

TEST_F(UsartTest, ReadingDataClearsRxRdy)
{
    program(mode_8n1_x16, command_tx_rx);
    usart.rx_frame(frame(0x5A));
    EXPECT_TRUE(usart.rxrdy_output());
    EXPECT_EQ(status() & (I8251::status_rxrdy | line_errors), I8251::status_rxrdy);
    expect_outputs_reported();
    EXPECT_EQ(data(), 0x5A);
    EXPECT_FALSE(status() & I8251::status_rxrdy);
    EXPECT_FALSE(usart.rxrdy_output());
    expect_outputs_reported();
}

TEST_F(UsartTest, OverrunReplacesTheOldByte)
{
    program(mode_8n1_x16, command_tx_rx);
    usart.rx_frame(frame(0x11));
    usart.rx_frame(frame(0x22));
    EXPECT_EQ(status() & (I8251::status_rxrdy | I8251::status_oe), I8251::status_rxrdy | I8251::status_oe);
    EXPECT_EQ(data(), 0x22);
    // The next character after a read is no overrun, but OE stays.
    usart.rx_frame(frame(0x33));
    EXPECT_EQ(data(), 0x33);
    EXPECT_TRUE(status() & I8251::status_oe);
}

TEST_F(UsartTest, LineErrorsAreHeldUntilErrorReset)
{
    control(0xFA); // 7E2
    control(command_tx_rx);
    CharacterFormat mine = usart.format();
    CharacterFormat eight_none = mine;
    eight_none.data_bits = 8;
    eight_none.parity = CharacterFormat::parity_none;
    CharacterFormat slow = mine;
    slow.bit_time = mine.bit_time * 105 / 100;
    CharacterFormat near = mine;
    near.bit_time = mine.bit_time * 102 / 100;
    CharacterFormat one_stop = mine;
    one_stop.stop_half_bits = 2;

    struct Case {
        const char* name;
        Frame frame;
        uint8_t errors;
        uint8_t data;
    };
    const Case cases[] = {
        { "good", { 0xC1, mine, false, false }, 0, 0x41 }, // masked to 7 bits
        { "bad parity", { 0x41, mine, true, false }, I8251::status_pe, 0x41 },
        { "low stop bit", { 0x41, mine, false, true }, I8251::status_fe, 0x41 },
        { "other format", { 0x41, eight_none, false, false }, I8251::status_fe, 0x41 },
        { "5 % slow", { 0x41, slow, false, false }, I8251::status_fe, 0x41 },
        { "2 % slow", { 0x41, near, false, false }, 0, 0x41 },
        { "one stop bit sent", { 0x41, one_stop, false, false }, 0, 0x41 },
        { "characters lost before it", { 0x41, mine, false, false, true }, I8251::status_oe, 0x41 },
    };
    constexpr uint8_t errors = line_errors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control(command_tx_rx | I8251::command_er);
        usart.rx_frame(c.frame);
        EXPECT_EQ(data(), c.data);
        EXPECT_EQ(status() & errors, c.errors);
        // Reading data and later good characters leave the flags alone.
        usart.rx_frame(frame(0x00));
        EXPECT_EQ(data(), 0x00);
        EXPECT_EQ(status() & errors, c.errors);
        // A command without ER neither.
        control(command_tx_rx);
        EXPECT_EQ(status() & errors, c.errors);
    }
    control(command_tx_rx | I8251::command_er);
    EXPECT_EQ(status() & errors, 0);

    // Parity is not checked when it is not enabled.
    control(I8251::command_ir);
    program(mode_8n1_x16, command_tx_rx);
    usart.rx_frame(Frame { 0x41, usart.format(), true, false });
    EXPECT_EQ(status() & errors, 0);
}

TEST_F(UsartTest, ResetClearsReceiverState)
{
    program(mode_8n1_x16, command_tx_rx);
    usart.rx_frame(frame(1));
    usart.rx_frame(Frame { 2, usart.format(), false, true });
    ASSERT_EQ(status() & 0x3E, I8251::status_rxrdy | I8251::status_oe | I8251::status_fe | I8251::status_txempty);
    control(I8251::command_ir);
    EXPECT_EQ(status() & 0x7F, I8251::status_txrdy | I8251::status_txempty);
    EXPECT_FALSE(usart.rxrdy_output());
    expect_outputs_reported();
}

TEST_F(UsartTest, BreakDetectAfterTwoFramesLow)
{
    program(mode_8n1_x16, command_tx_rx);
    const Time frame_time = usart.format().frame_time();
    usart.rx_line_low(true);
    run_for(frame_time - 1);
    EXPECT_FALSE(status() & I8251::status_rxrdy);

    // The first whole frame low: a zero character with a framing error.
    run_for(1);
    EXPECT_EQ(status() & (I8251::status_rxrdy | I8251::status_fe | I8251::status_brkdet),
        I8251::status_rxrdy | I8251::status_fe);
    EXPECT_EQ(data(), 0x00);
    expect_outputs_reported();

    // The second: BRKDET, and another zero character.
    run_for(frame_time);
    EXPECT_TRUE(status() & I8251::status_brkdet);
    EXPECT_TRUE(status() & I8251::status_rxrdy);
    EXPECT_EQ(data(), 0x00);
    run_for(3 * frame_time);
    EXPECT_TRUE(status() & I8251::status_brkdet);

    // The line rises: BRKDET falls, FE stays until error reset, no more
    // characters.
    usart.rx_line_low(false);
    data();
    EXPECT_FALSE(status() & I8251::status_brkdet);
    EXPECT_TRUE(status() & I8251::status_fe);
    run_for(5 * frame_time);
    EXPECT_FALSE(status() & I8251::status_rxrdy);
    control(command_tx_rx | I8251::command_er);
    EXPECT_FALSE(status() & I8251::status_fe);

    // A line low for less than two frames is no break.
    usart.rx_line_low(true);
    run_for(2 * frame_time - 1);
    EXPECT_FALSE(status() & I8251::status_brkdet);
    usart.rx_line_low(false);
    run_for(5 * frame_time);
    EXPECT_FALSE(status() & I8251::status_brkdet);
}

TEST_F(UsartTest, ResetDuringBreakWaitsForTheLineToRise)
{
    program(mode_8n1_x16, command_tx_rx);
    const Time frame_time = usart.format().frame_time();
    usart.rx_line_low(true);
    run_for(3 * frame_time);
    ASSERT_TRUE(status() & I8251::status_brkdet);
    control(I8251::command_ir);
    program(mode_8n1_x16, command_tx_rx);
    EXPECT_FALSE(status() & I8251::status_brkdet);
    run_for(3 * frame_time);
    EXPECT_EQ(status() & (I8251::status_brkdet | I8251::status_rxrdy | I8251::status_fe), 0);
    usart.rx_line_low(false);
    usart.rx_frame(frame(0x55));
    EXPECT_EQ(data(), 0x55);
}

// ---- 8251A transmitter ----

TEST_F(UsartTest, TxRdyStatusIsBufferEmptyButTheOutputNeedsTxEnAndCts)
{
    control(mode_8n1_x16);
    struct Case {
        bool txen;
        bool cts;
        bool output;
    };
    const Case cases[] = { { false, false, false }, { true, false, false }, { false, true, false }, { true, true, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "TxEN " << c.txen << " CTS " << c.cts);
        usart.set_cts(c.cts);
        control(c.txen ? I8251::command_txen : 0);
        EXPECT_TRUE(status() & I8251::status_txrdy);
        EXPECT_EQ(usart.txrdy_output(), c.output);
        expect_outputs_reported();
    }
}

TEST_F(UsartTest, BufferMovesOnlyWithTxEnAndCts)
{
    control(mode_8n1_x16);
    control(I8251::command_txen);
    usart.set_cts(false);
    usart.write(false, 0x41);
    // The byte waits in the buffer: TxRDY status down, TxEMPTY down.
    EXPECT_EQ(status() & (I8251::status_txrdy | I8251::status_txempty), 0);
    EXPECT_FALSE(usart.txempty_output());
    expect_outputs_reported();
    run_for(milliseconds(10));
    EXPECT_TRUE(sent.empty());

    // CTS comes: the byte moves to the shift register at once.
    usart.set_cts(true);
    EXPECT_EQ(status() & (I8251::status_txrdy | I8251::status_txempty), I8251::status_txrdy);
    EXPECT_TRUE(usart.txrdy_output());
    expect_outputs_reported();

    // Written while CTS is off, a byte waits for TxEN and CTS together.
    run_for(milliseconds(10));
    ASSERT_EQ(sent.size(), 1u);
    usart.set_cts(false);
    usart.write(false, 0x42);
    control(0);
    usart.set_cts(true);
    run_for(milliseconds(10));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(usart.txrdy_output());
    control(I8251::command_txen);
    run_for(milliseconds(10));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second.data, 0x42);
    EXPECT_EQ(status() & (I8251::status_txrdy | I8251::status_txempty), I8251::status_txrdy | I8251::status_txempty);
    EXPECT_TRUE(usart.txempty_output());
    expect_outputs_reported();
}

// A byte that was in the buffer while TxEN and CTS were both active goes
// out after the shift register's, whichever of them goes off meanwhile.
TEST_F(UsartTest, ABufferedByteIsSentAfterCtsOrTxEnWentOff)
{
    control(mode_8n1_x16);
    for (bool drop_cts : { true, false }) {
        SCOPED_TRACE(drop_cts ? "CTS off" : "TxEN off");
        sent.clear();
        control(I8251::command_txen);
        usart.set_cts(true);
        usart.write(false, 0x41); // straight into the shift register
        usart.write(false, 0x42); // waits in the buffer
        if (drop_cts)
            usart.set_cts(false);
        else
            control(0);
        EXPECT_FALSE(usart.txrdy_output());
        run_for(milliseconds(10));
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].second.data, 0x41);
        EXPECT_EQ(sent[1].second.data, 0x42);
        EXPECT_TRUE(usart.txempty_output());
        // A byte written after that waits.
        usart.write(false, 0x43);
        run_for(milliseconds(10));
        EXPECT_EQ(sent.size(), 2u);
        EXPECT_FALSE(usart.txempty_output());
        expect_outputs_reported();
        control(I8251::command_ir);
        control(mode_8n1_x16);
    }
}

TEST_F(UsartTest, BackToBackBytesAt19200)
{
    program(mode_8n1_x16, command_tx_rx);
    usart.set_cts(true);
    ASSERT_EQ(usart.format().bits_per_second(), 19200u);
    const Time frame_time = usart.format().frame_time();
    EXPECT_NEAR(double(frame_time), 520.83e6, 0.01e6); // 520.83 us

    const Time start = scheduler.now();
    usart.write(false, 0x01); // straight into the shift register
    usart.write(false, 0x02); // waits in the buffer
    EXPECT_FALSE(status() & I8251::status_txrdy);
    int more = 3;
    usart.tx_frame_done = [&](const Frame& f) {
        sent.push_back({ scheduler.now(), f });
        if (more <= 4)
            usart.write(false, uint8_t(more++));
    };
    run_for(milliseconds(10));
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].first, start + Time(i + 1) * frame_time);
        EXPECT_EQ(sent[i].second.data, i + 1);
        EXPECT_EQ(sent[i].second.format, usart.format());
    }
    EXPECT_TRUE(usart.txempty_output());
    expect_outputs_reported();
}

TEST_F(UsartTest, NothingMovesWithoutAClock)
{
    I8251 unclocked { scheduler };
    unclocked.write(true, mode_8n1_x16);
    unclocked.write(true, command_tx_rx);
    unclocked.set_cts(true);
    unclocked.write(false, 0x41);
    scheduler.advance_to(seconds(1));
    EXPECT_FALSE(unclocked.txempty_output());
    EXPECT_FALSE(unclocked.status() & I8251::status_txrdy);
    // When the clock starts, the byte goes.
    unclocked.set_clock_period(timer.out2_period());
    EXPECT_TRUE(unclocked.status() & I8251::status_txrdy);
    scheduler.advance_to(seconds(2));
    EXPECT_TRUE(unclocked.txempty_output());
}

TEST_F(UsartTest, SendBreak)
{
    program(mode_8n1_x16, command_tx_rx);
    usart.set_cts(true);
    usart.write(false, 0x41);
    control(command_tx_rx | I8251::command_sbrk);
    control(command_tx_rx | I8251::command_sbrk);
    control(command_tx_rx);
    EXPECT_EQ(breaks, (std::vector<bool> { true, false }));
    // The character on the wire while TxD was held low never arrives.
    run_for(milliseconds(10));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(usart.txempty_output());
}

TEST_F(UsartTest, InternalResetDropsOutputsAndAbortsTransmission)
{
    program(mode_8n1_x16, command_tx_rx | I8251::command_sbrk);
    usart.set_cts(true);
    usart.write(false, 0x41);
    usart.write(false, 0x42);
    control(I8251::command_ir);
    EXPECT_EQ(breaks.back(), false);
    EXPECT_EQ(modem.back(), std::make_pair(false, false));
    EXPECT_TRUE(usart.txempty_output());
    EXPECT_TRUE(status() & I8251::status_txrdy);
    expect_outputs_reported();
    run_for(milliseconds(10));
    EXPECT_TRUE(sent.empty());
}

TEST_F(UsartTest, DsrInStatusBit7)
{
    usart.set_dsr(true);
    EXPECT_TRUE(status() & I8251::status_dsr);
    usart.set_dsr(false);
    EXPECT_FALSE(status() & I8251::status_dsr);
}

} // namespace
