// What `talvek_device lines` prints as a port's modem lines change: one
// line at the start, one at each change with what changed, nothing while
// they stay, and a word each time CTS goes off.
#include "support/modem_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

TEST(ModemLines, OneLineAtTheStartAndAtEachChangeWithAWordWhenCtsGoesOff)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
        ModemLineLog log(out);
        log.show(0.0, { .cts = true, .dsr = true });
        log.show(0.02, { .cts = true, .dsr = true });
        log.show(1.5, { .cts = false, .dsr = true });
        log.show(1.52, { .cts = false, .dsr = true });
        log.show(2.0, { .cts = true, .dsr = true, .ri = true });
        log.show(3.25, { .cts = false, .dsr = false, .cd = true, .ri = true });
    }
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    const std::string hint
        = "          CTS is off: talvek cannot send (a three-wire cable, or the device is off or holds its RTS off)\n";
    EXPECT_EQ(printed,
        "    0.00 s  CTS on   DSR on   CD off  RI off\n"
        "    1.50 s  CTS off  DSR on   CD off  RI off   (CTS went off)\n"
            + hint
            + "    2.00 s  CTS on   DSR on   CD off  RI on   (CTS went on, RI went on)\n"
              "    3.25 s  CTS off  DSR off  CD on   RI on   (CTS went off, DSR went off, CD went on)\n"
            + hint);
}
