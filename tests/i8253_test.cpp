// The 8253 timer model on its own.
#include "machine/chips/i8253.h"
#include "machine/serial_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t clock_5mhz = 2457600; // 0000:0501 bit 7 clear
constexpr uint32_t clock_8mhz = 1996800; // bit 7 set

TEST(Timer, Counter2PeriodOnBothClocks)
{
    struct Case {
        uint32_t clock;
        uint16_t count;
        Time period;
        uint32_t bps_x16;
    };
    const Case cases[] = {
        { clock_5mhz, 8, 3'255'208, 19200 },
        { clock_5mhz, 6, 2'441'406, 25600 },
        { clock_8mhz, 8, 4'006'410, 15600 },
        { clock_8mhz, 6, 3'004'807, 20800 },
        { clock_5mhz, 0, 26'666'666'666, 0 }, // 65536
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clock << " / " << c.count);
        I8253 timer { c.clock };
        std::vector<Time> changes;
        timer.out2_period_changed = [&](Time period) { changes.push_back(period); };
        EXPECT_EQ(timer.out2_period(), 0);
        timer.write(I8253::offset_control, 0xB6);
        timer.write(I8253::offset_counter2, uint8_t(c.count));
        EXPECT_EQ(timer.out2_period(), 0) << "the count is taken with its high byte";
        timer.write(I8253::offset_counter2, uint8_t(c.count >> 8));
        EXPECT_EQ(timer.count(2), c.count);
        EXPECT_EQ(timer.out2_period(), c.period);
        EXPECT_EQ(changes, std::vector<Time> { c.period });
        if (c.bps_x16) {
            CharacterFormat f;
            f.bit_time = 16 * timer.out2_period();
            EXPECT_EQ(f.bits_per_second(), c.bps_x16);
        }
    }
}

TEST(Timer, ControlWordStopsTheClockUntilANewCount)
{
    I8253 timer { clock_5mhz };
    std::vector<Time> changes;
    timer.out2_period_changed = [&](Time period) { changes.push_back(period); };
    timer.write(I8253::offset_control, 0xB6);
    timer.write(I8253::offset_counter2, 0x10); // count 16
    timer.write(I8253::offset_counter2, 0x00);
    timer.write(I8253::offset_control, 0xB6);
    EXPECT_EQ(timer.out2_period(), 0);
    timer.write(I8253::offset_counter2, 0x08);
    timer.write(I8253::offset_counter2, 0x00);
    EXPECT_EQ(changes, (std::vector<Time> { 6'510'416, 0, 3'255'208 }));
    // Other counters and the latch command leave counter 2 alone; the latch
    // reads back low then high.
    timer.write(I8253::offset_control, 0x36);
    timer.write(I8253::offset_counter0, 0x34);
    timer.write(I8253::offset_counter0, 0x12);
    timer.write(I8253::offset_control, 0x80);
    EXPECT_EQ(timer.read(I8253::offset_counter2), 0x08);
    EXPECT_EQ(timer.read(I8253::offset_counter2), 0x00);
    EXPECT_EQ(timer.count(0), 0x1234);
    EXPECT_EQ(timer.out2_period(), 3'255'208);
}

} // namespace
