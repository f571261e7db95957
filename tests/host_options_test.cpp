// The /Pdevice option exists where the machine has a host's serial device
// behind its port, and nowhere else.
#include "front/command_line.h"
#include "sim/virtual_pc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordingSlot final : public SerialDeviceSlot {
public:
    const char* usage_line() const override { return "  /Pdevice : port [default=/dev/ttyS0]\n"; }
    void choose(const std::string& device) override { chosen.push_back(device); }
    std::string attach() override { return {}; }
    std::vector<std::string> chosen;
};

RunResult parse(VirtualPc& pc, std::vector<std::string> words)
{
    words.insert(words.begin(), "TALVEK");
    return pc.run([&] {
        std::vector<const char*> argv;
        for (auto& word : words)
            argv.push_back(word.c_str());
        RunSettings settings {};
        parse_command_line(int16_t(argv.size()), argv.data(), &settings);
        return int16_t(0);
    });
}

TEST(HostOptions, TheDeviceIsTakenWhereTheMachineHasOneAndTheLastOneCounts)
{
    VirtualPc pc;
    RecordingSlot slot;
    pc.machine().attach_serial_slot(&slot);
    RunResult result = parse(pc, { "R", "/P/dev/ttyUSB0", "FOO", "-P/dev/serial/by-id/usb-x" });
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(slot.chosen, (std::vector<std::string> { "/dev/ttyUSB0", "/dev/serial/by-id/usb-x" }));

    result = parse(pc, { "R", "/P", "/P/dev/ttyS1" });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "*** Invalid parameter: /P") << "an empty device, reported when reached";

    result = pc.run_program({ .args = { "/?" } });
    std::string last_line = "TALVEK S Z950917.YDR\r\n  /Pdevice : port [default=/dev/ttyS0]\r\n";
    ASSERT_GE(result.out.size(), last_line.size());
    EXPECT_EQ(result.out.substr(result.out.size() - last_line.size()), last_line);
}

TEST(HostOptions, ThePc9801HasNoSuchOption)
{
    VirtualPc pc;
    RunResult result = parse(pc, { "R", "/P/dev/ttyUSB0" });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "*** Unknown parameter: /P/dev/ttyUSB0");

    result = pc.run_program({ .args = { "/?" } });
    std::string end = "      TALVEK S Z950917.YDR\r\n";
    ASSERT_GE(result.out.size(), end.size());
    EXPECT_EQ(result.out.substr(result.out.size() - end.size()), end);
    EXPECT_EQ(result.out.find("/P"), std::string::npos);
}

}
