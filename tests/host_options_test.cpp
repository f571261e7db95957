// The /Pdevice option exists where the machine has a host's serial device
// behind its port, and nowhere else.
#include "front/command_line.h"
#include "front/settings.h"
#include "front/program.h"
#include "front/usage.h"
#include "host/host_conventions.h"
#include "sim/virtual_pc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

class RecordingSlot final : public SerialDeviceSlot {
public:
    const char* usage_line() const override { return "  /Pdevice : port [default=/dev/ttyS0]\n"; }
    void choose(const std::string& device) override { chosen.push_back(device); }
    std::string attach() override { return {}; }
    bool line_lost() const override { return false; }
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

// ---- a host's arguments ----

struct HostParse {
    RunResult result;
    std::optional<RunSettings> settings; // empty when the program ended
    uint16_t verbose = 0;
    std::vector<std::string> devices;
};

HostParse parse_on_host(std::vector<std::string> words)
{
    Pc98::Setup setup;
    setup.conventions = host_conventions(false);
    VirtualPc pc(setup);
    RecordingSlot slot;
    pc.machine().attach_serial_slot(&slot);
    HostParse parsed;
    words.insert(words.begin(), "talvek");
    parsed.result = pc.run([&] {
        std::vector<const char*> argv;
        for (auto& word : words)
            argv.push_back(word.c_str());
        read_start_date();
        RunSettings settings {};
        parse_command_line(int16_t(argv.size()), argv.data(), &settings);
        parsed.settings = settings;
        parsed.verbose = verbose;
        return int16_t(0);
    });
    parsed.devices = slot.chosen;
    return parsed;
}

// Every form a person types on a host, and the rule where an argument
// could be an option or a path: "/" with another "/" later is a path
// (but /P/... the device), "--" makes every later argument a file.
TEST(HostOptions, ArgumentsAreOptionsOrPathsByOneRule)
{
    struct Case {
        std::vector<std::string> args;
        std::string path;         // empty: the program ended
        std::string out;          // what it wrote (the start of it)
        int status;
        uint16_t speed_code;
        uint16_t verbose;
        std::string device;
    };
    const std::string dated = "Z950917.YDR";
    const Case cases[] = {
        { { "R", "/data/backup.YDR" }, "/data/backup.YDR", "", 0, 8, 0, "" },
        { { "R", "/tmp/x.ydr" }, "/tmp/x.ydr", "", 0, 8, 0, "" },
        { { "R", "/home/me/b/" }, "/home/me/b/" + dated, "", 0, 8, 0, "" },
        { { "R", "//x" }, "//x.YDR", "", 0, 8, 0, "" },
        { { "R", "/D" }, dated, "", 0, 8, 1, "" },
        { { "R", "/S9600" }, dated, "", 0, 7, 0, "" },
        { { "R", "-s9600", "b" }, "b.YDR", "", 0, 7, 0, "" },
        { { "R", "/P/dev/ttyUSB0" }, dated, "", 0, 8, 0, "/dev/ttyUSB0" },
        { { "R", "-P/dev/ttyUSB0" }, dated, "", 0, 8, 0, "/dev/ttyUSB0" },
        { { "R", "/p/dev/ttyS1" }, dated, "", 0, 8, 0, "/dev/ttyS1" },
        { { "R", "--", "-name" }, "-name.YDR", "", 0, 8, 0, "" },
        { { "R", "--", "/D", "--" }, "--.YDR", "", 0, 8, 0, "" },
        { { "R", "/D", "--", "/D" }, "/D.YDR", "", 0, 8, 1, "" },
        { { "S", "/srv/b.YDR", "/S300" }, "/srv/b.YDR", "", 0, 2, 0, "" },
        { { "R", "/x.ydr" }, "", "*** Unknown parameter: /x.ydr", 1, 0, 0, "" },
        { { "R", "-x" }, "", "*** Unknown parameter: -x", 1, 0, 0, "" },
        { { "S", "--" }, "", "*** Missing filename.\n", 1, 0, 0, "" },
        { { "--version" }, "", "TALVEK 1.20\n", 0, 0, 0, "" },
        { { "--help" }, "", "TALVEK(", 0, 0, 0, "" },
        { { "-h" }, "", "TALVEK(", 0, 0, 0, "" },
        { { "R", "-h" }, "", "TALVEK(", 0, 0, 0, "" },
        { { "R", "/?" }, "", "TALVEK(", 0, 0, 0, "" },
        { { "R", "--", "-h" }, "-h.YDR", "", 0, 8, 0, "" },
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& arg : c.args)
            line += "[" + arg + "]";
        SCOPED_TRACE(line);
        HostParse parsed = parse_on_host(c.args);
        EXPECT_EQ(parsed.result.exit_status, c.status);
        EXPECT_EQ(parsed.result.out.substr(0, c.out.size()), c.out);
        if (c.path.empty()) {
            EXPECT_FALSE(parsed.settings);
            continue;
        }
        ASSERT_TRUE(parsed.settings) << parsed.result.out;
        EXPECT_EQ(parsed.result.out, "");
        EXPECT_EQ(parsed.settings->path, c.path);
        EXPECT_EQ(parsed.settings->speed_code, c.speed_code);
        EXPECT_EQ(parsed.verbose, c.verbose);
        EXPECT_EQ(parsed.devices, c.device.empty() ? std::vector<std::string> {} : std::vector<std::string> { c.device });
    }
}

// The usage text asked for on a host ends with the host's own lines.
TEST(HostOptions, TheUsageTextEndsWithTheHostsLines)
{
    std::string out = parse_on_host({ "--help" }).result.out;
    std::string device_line = "  /Pdevice : port [default=/dev/ttyS0]\n";
    size_t device = out.find(device_line);
    ASSERT_NE(device, std::string::npos) << out;
    std::string after = out.substr(device + device_line.size());
    EXPECT_EQ(after.substr(0, 13), "  --help, -h ");
    EXPECT_NE(after.find("\n  --version  : "), std::string::npos);
    EXPECT_NE(after.find("\n  --list     : "), std::string::npos);
    EXPECT_NE(after.find("\n  --         : "), std::string::npos);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 4);
    EXPECT_EQ(out.find("\r"), std::string::npos);
}

// Limits are told, not cut: a path or a name longer than the host takes,
// and more arguments than the 16-bit count holds.
TEST(HostOptions, LimitsAreToldBeforeAnythingIsOpened)
{
    const std::string too_long = "*** Path too long (at most 4095 bytes, 255 in one name): ";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    std::vector<std::string> many(40000, "/D");
    many.insert(many.begin(), "R");
    const Case cases[] = {
        { { "R", "/" + std::string(5000, 'd') + "/x" }, too_long + "/" + std::string(39, 'd') + "...\n" },
        { { "R", std::string(4092, 'n') }, too_long + std::string(40, 'n') + "...\n" }, // with .YDR
        { { "R", "/tmp/" + std::string(256, 'n') + ".YDR" }, too_long },
        { { "R", std::string(251, 'n') + ".YDRX" }, too_long },
        { many, "*** Too many arguments (40001; at most 32766).\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? "many" : c.args[1].substr(0, 20));
        Pc98::Setup setup;
        setup.conventions = host_conventions(false);
        VirtualPc pc(setup);
        std::vector<std::string> words = c.args;
        words.insert(words.begin(), "talvek");
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        RunResult result = pc.run([&] { return talvek_main(int(argv.size()), argv.data()); });
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
    }
    // Right at the limits, nothing is refused.
    HostParse parsed = parse_on_host({ "R", std::string(255, 'n') });
    EXPECT_EQ(parsed.result.exit_status, 1) << "a 255-byte name with .YDR makes 259";
    parsed = parse_on_host({ "R", std::string(251, 'n') });
    ASSERT_TRUE(parsed.settings) << parsed.result.out;
    EXPECT_EQ(std::string(parsed.settings->path).size(), 255u);
}

}
