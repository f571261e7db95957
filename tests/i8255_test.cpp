// The 8255 system port model on its own.
#include "machine/chips/i8255.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(SystemPort, BitSetResetKeepsTheOtherBits)
{
    I8255 port { 0xF3, 0x1B, 0xB8 };
    std::vector<uint8_t> changes;
    port.port_c_changed = [&](uint8_t c) { changes.push_back(c); };
    struct Case {
        uint8_t command;
        uint8_t port_c;
    };
    const Case cases[] = {
        { 0x01, 0xB9 }, // set bit 0: RxRDY enable
        { 0x05, 0xBD }, // set bit 2: TxRDY enable
        { 0x03, 0xBF }, // set bit 1: TxEMPTY enable
        { 0x04, 0xBB }, // reset bit 2
        { 0x0E, 0x3B }, // reset bit 7
        { 0x00, 0x3A }, // reset bit 0
        { 0x0F, 0xBA }, // set bit 7
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.command));
        port.write(I8255::offset_control, c.command);
        EXPECT_EQ(port.port_c(), c.port_c);
        EXPECT_EQ(port.read(I8255::offset_port_c), c.port_c);
        EXPECT_EQ(changes.back(), c.port_c);
    }
    // Setting a bit that is set, or writing what port C holds, is no change.
    const size_t calls = changes.size();
    port.write(I8255::offset_control, 0x0F);
    port.write(I8255::offset_port_c, 0xBA);
    EXPECT_EQ(changes.size(), calls);
    port.write(I8255::offset_port_c, 0x5A);
    EXPECT_EQ(changes.back(), 0x5A);
    // A mode word clears the output latches.
    port.write(I8255::offset_control, 0x92);
    EXPECT_EQ(port.port_c(), 0x00);
    EXPECT_EQ(changes.back(), 0x00);
    EXPECT_EQ(port.read(I8255::offset_port_a), 0xF3);
}

TEST(SystemPort, PortBCarriesTheModemInputsActiveLow)
{
    I8255 port { 0xF3, 0xFF, 0xB8 }; // the other devices' bits do not cover CI, CS, CD
    struct Case {
        bool ci, cs, cd;
        uint8_t port_b;
    };
    const Case cases[] = {
        { false, false, false, 0xFF },
        { true, false, false, 0x7F },
        { false, true, false, 0xBF },
        { false, false, true, 0xDF },
        { false, true, true, 0x9F },
    };
    for (const Case& c : cases) {
        port.set_rs232c_inputs(c.ci, c.cs, c.cd);
        EXPECT_EQ(port.read(I8255::offset_port_b), c.port_b);
    }
    I8255 other { 0xF3, 0x1B, 0xB8 };
    other.set_rs232c_inputs(false, true, true);
    EXPECT_EQ(other.read(I8255::offset_port_b), 0x9B);
}

} // namespace
