// The 8259 interrupt controller model on its own.
#include "machine/chips/i8259.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(InterruptController, EdgeTriggerMaskAndInService)
{
    I8259 pic { 0x08, 0xBD };
    EXPECT_EQ(pic.read(I8259::offset_data), 0xBD);

    // IRQ 4 masked: the request is held but not passed on.
    pic.set_irq(4, true);
    EXPECT_EQ(pic.requests(), 0x10);
    EXPECT_EQ(pic.pending_vector(), std::nullopt);
    pic.write(I8259::offset_data, 0xAD);
    EXPECT_EQ(pic.mask(), 0xAD);
    ASSERT_EQ(pic.pending_vector(), std::optional<uint8_t>(0x0C));

    EXPECT_EQ(pic.acknowledge(), 0x0C);
    EXPECT_EQ(pic.in_service(), 0x10);
    EXPECT_EQ(pic.requests(), 0x00);
    // The line is still high: no new edge, no new request.
    pic.set_irq(4, true);
    EXPECT_EQ(pic.requests(), 0x00);
    // A new edge while in service is held, but blocked by the in-service bit.
    pic.set_irq(4, false);
    pic.set_irq(4, true);
    EXPECT_EQ(pic.requests(), 0x10);
    EXPECT_EQ(pic.pending_vector(), std::nullopt);
    // A lower level is blocked too; a higher one gets through.
    pic.set_irq(6, true);
    EXPECT_EQ(pic.pending_vector(), std::nullopt);
    pic.set_irq(1, true);
    EXPECT_EQ(pic.pending_vector(), std::optional<uint8_t>(0x09));
    EXPECT_EQ(pic.acknowledge(), 0x09);
    EXPECT_EQ(pic.in_service(), 0x12);

    // Non-specific EOI ends the highest level in service first.
    pic.write(I8259::offset_command, I8259::ocw2_nonspecific_eoi);
    EXPECT_EQ(pic.in_service(), 0x10);
    EXPECT_EQ(pic.pending_vector(), std::nullopt);
    pic.write(I8259::offset_command, I8259::ocw2_nonspecific_eoi);
    EXPECT_EQ(pic.in_service(), 0x00);
    EXPECT_EQ(pic.pending_vector(), std::optional<uint8_t>(0x0C));
    // A request whose line falls before it is taken is dropped; IR6, still
    // high, is next.
    pic.set_irq(4, false);
    EXPECT_EQ(pic.requests() & 0x10, 0);
    EXPECT_EQ(pic.pending_vector(), std::optional<uint8_t>(0x0E));
}

TEST(InterruptController, ReadsSpecificEoiAndReinitialisation)
{
    I8259 pic { 0x08, 0x00 };
    pic.set_irq(3, true);
    pic.set_irq(5, true);
    EXPECT_EQ(pic.read(I8259::offset_command), 0x28); // IRR
    EXPECT_EQ(pic.acknowledge(), 0x0B);
    pic.write(I8259::offset_command, 0x0B); // OCW3: read ISR
    EXPECT_EQ(pic.read(I8259::offset_command), 0x08);
    pic.write(I8259::offset_command, 0x0A); // OCW3: read IRR
    EXPECT_EQ(pic.read(I8259::offset_command), 0x20);

    // Specific EOI of a level not in service leaves IR3 in service.
    pic.write(I8259::offset_command, 0x65);
    EXPECT_EQ(pic.in_service(), 0x08);
    pic.write(I8259::offset_command, 0x63);
    EXPECT_EQ(pic.in_service(), 0x00);
    EXPECT_EQ(pic.acknowledge(), 0x0D);

    // ICW1 starts over: ICW2 (base), ICW3 (cascaded), ICW4; mask cleared.
    pic.write(I8259::offset_data, 0xFF);
    pic.write(I8259::offset_command, 0x11);
    EXPECT_EQ(pic.in_service(), 0x00);
    EXPECT_EQ(pic.mask(), 0x00);
    pic.write(I8259::offset_data, 0x10);
    pic.write(I8259::offset_data, 0x80);
    pic.write(I8259::offset_data, 0x1D);
    EXPECT_EQ(pic.vector_base(), 0x10);
    EXPECT_EQ(pic.mask(), 0x00) << "ICW4 is not the mask";
    pic.write(I8259::offset_data, 0xEF);
    EXPECT_EQ(pic.mask(), 0xEF);
    // The lines that stayed high need a new edge.
    EXPECT_EQ(pic.requests(), 0x00);
    pic.set_irq(4, true);
    EXPECT_EQ(pic.pending_vector(), std::optional<uint8_t>(0x14));

    // Single, without ICW4: the next data write after ICW2 is the mask.
    pic.write(I8259::offset_command, 0x12);
    pic.write(I8259::offset_data, 0x08);
    pic.write(I8259::offset_data, 0x7F);
    EXPECT_EQ(pic.vector_base(), 0x08);
    EXPECT_EQ(pic.mask(), 0x7F);
}

TEST(InterruptController, RotatedPriorityAndSpecialMask)
{
    I8259 pic { 0x08, 0x00 };
    // Set priority: IR4 lowest, so IR5 is highest and IR3 comes last but one.
    pic.write(I8259::offset_command, 0xC4);
    pic.set_irq(3, true);
    pic.set_irq(6, true);
    EXPECT_EQ(pic.pending_vector(), std::optional<uint8_t>(0x0E));
    EXPECT_EQ(pic.acknowledge(), 0x0E);
    EXPECT_EQ(pic.pending_vector(), std::nullopt) << "IR3 ranks below IR6 in service";
    pic.set_irq(5, true);
    EXPECT_EQ(pic.acknowledge(), 0x0D) << "IR5 ranks above IR6 in service";
    EXPECT_EQ(pic.in_service(), 0x60);

    // Rotate on non-specific EOI: IR5, the highest in service, ends and
    // becomes the lowest; IR6 is now the highest and still blocks IR3.
    pic.write(I8259::offset_command, 0xA0);
    EXPECT_EQ(pic.in_service(), 0x40);
    EXPECT_EQ(pic.pending_vector(), std::nullopt);
    pic.set_irq(7, true);
    EXPECT_EQ(pic.pending_vector(), std::nullopt) << "IR7 ranks below IR6";

    // Special mask mode: masking IR6, which is in service, lets the lower
    // levels through in their order (IR7 before IR3).
    pic.write(I8259::offset_data, 0x40);
    pic.write(I8259::offset_command, 0x68);
    EXPECT_EQ(pic.acknowledge(), 0x0F);
    EXPECT_EQ(pic.pending_vector(), std::nullopt) << "IR7 in service blocks IR3";
    pic.write(I8259::offset_command, 0x48); // special mask off
    pic.write(I8259::offset_command, I8259::ocw2_nonspecific_eoi);
    EXPECT_EQ(pic.in_service(), 0x80) << "IR6 ends first, the highest in service";
    pic.write(I8259::offset_command, I8259::ocw2_nonspecific_eoi);
    EXPECT_EQ(pic.in_service(), 0x00);
    EXPECT_EQ(pic.acknowledge(), 0x0B);
}

// What each set-up does to an acknowledge and a nonspecific end of
// interrupt: the BIOS's own and every departure from it, also after
// the departure is undone.
TEST(InterruptController, EachSetUpAcknowledgesAndEndsInItsOwnWay)
{
    struct Write {
        uint8_t offset;
        uint8_t value;
    };
    struct Case {
        const char* what;
        std::vector<Write> setup;
        uint8_t vector;           // IR3 and IR6 requested, acknowledged
        uint8_t in_service;       // after it
        uint8_t requests;         // after it
        std::optional<uint8_t> then_pending; // after it
        int above;                // a level that outranks it, acknowledged next
        uint8_t in_service_after; // after that, and one end of interrupt
    };
    const uint8_t c = I8259::offset_command;
    const uint8_t d = I8259::offset_data;
    const Case cases[] = {
        { "as the BIOS leaves it", {}, 0x0B, 0x08, 0x40, {}, 1, 0x08 },
        { "automatic end of interrupt", { { c, 0x11 }, { d, 0x08 }, { d, 0x80 }, { d, 0x1F }, { d, 0x00 } }, 0x0B, 0x00,
            0x40, 0x0E, 1, 0x00 },
        { "level-triggered", { { c, 0x19 }, { d, 0x08 }, { d, 0x80 }, { d, 0x1D }, { d, 0x00 } }, 0x0B, 0x08, 0x48, {},
            1, 0x08 },
        { "IR4 lowest", { { c, 0xC4 } }, 0x0E, 0x40, 0x08, {}, 5, 0x40 },
        { "IR4 lowest, then IR7 again", { { c, 0xC4 }, { c, 0xC7 } }, 0x0B, 0x08, 0x40, {}, 1, 0x08 },
        { "special mask, IR3 masked", { { c, 0x68 }, { d, 0x08 } }, 0x0E, 0x40, 0x08, {}, 1, 0x40 },
        { "special mask on and off", { { c, 0x68 }, { c, 0x48 } }, 0x0B, 0x08, 0x40, {}, 1, 0x08 },
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        I8259 pic { 0x08, 0x00 };
        for (const Write& w : t.setup)
            pic.write(w.offset, w.value);
        pic.set_irq(3, true);
        pic.set_irq(6, true);
        EXPECT_EQ(pic.pending_vector(), std::optional<uint8_t>(t.vector));
        EXPECT_EQ(pic.acknowledge_pending(), std::optional<uint8_t>(t.vector));
        EXPECT_EQ(pic.in_service(), t.in_service);
        EXPECT_EQ(pic.requests(), t.requests);
        EXPECT_EQ(pic.pending_vector(), t.then_pending);
        // Its end leaves the level acknowledged before.
        pic.set_irq(t.above, true);
        EXPECT_EQ(pic.pending_vector(), std::optional<uint8_t>(uint8_t(0x08 | t.above)));
        EXPECT_EQ(pic.acknowledge_pending(), std::optional<uint8_t>(uint8_t(0x08 | t.above)));
        pic.write(c, I8259::ocw2_nonspecific_eoi);
        EXPECT_EQ(pic.in_service(), t.in_service_after);
    }
}

// The trace tells the initialisation words and each change of the mask,
// not a mask written again unchanged.
TEST(InterruptController, ItsTraceTellsTheInitialisationAndEachChangeOfTheMask)
{
    I8259 pic { 0x08, 0xFF };
    std::vector<std::string> lines;
    pic.trace.set_sink([&](const char*, const std::string& line) { lines.push_back(line); });
    for (auto [offset, value] : { std::pair { I8259::offset_command, 0x11 }, { I8259::offset_data, 0x08 },
             { I8259::offset_data, 0x80 }, { I8259::offset_data, 0x1F }, { I8259::offset_data, 0xFF },
             { I8259::offset_data, 0xFF }, { I8259::offset_data, 0xEF } })
        pic.write(offset, uint8_t(value));
    const std::vector<std::string> expected = {
        "ICW1 0x11: edge-triggered, cascaded, ICW4 follows",
        "ICW2: vectors from 0x08",
        "ICW3 0x80",
        "ICW4 0x1F: automatic end of interrupt",
        "mask 0xFF",
        "mask 0xEF",
    };
    EXPECT_EQ(lines, expected);
}

} // namespace
