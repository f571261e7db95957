// The 8251A's recovery time under a model profile: which accesses come too
// soon after a write, at 2.4576 MHz (most PC-9801 models) and at 9.8304 MHz
// (later ones), for short sequences of the chip's own and for every case
// of the line-use benchmark; and that watching changes no run.
#include "bench/support/line_cases.h"
#include "support/case_name.h"
#include "machine/services.h"
#include "sim/virtual_pc.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

// Named as the benchmark names it, where gtest would show the bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name(); }

namespace {

constexpr uint32_t most_models = UsartSpacing::clock_most_models;
constexpr uint32_t later_models = UsartSpacing::clock_later_models;

void waits(int count)
{
    for (int i = 0; i < count; ++i)
        io_wait();
}

// After power-up the chip takes a mode byte, then commands. A port access
// costs 1 us and a wait-port write 0.6 us, so n waits put 1 + 0.6 n us
// between two accesses. The chip needs 6 of its clock periods after a mode
// byte and 8 after other writes: 2.44 and 3.26 us at 2.4576 MHz, 0.61 and
// 0.81 us at 9.8304 MHz.
struct SequenceCase {
    const char* name;
    uint32_t clock_hz;
    int waits_after_mode;
    int waits_after_command;
    std::vector<std::string> warnings;
};

TEST(UsartSpacingRule, AnAccessTooSoonAfterAWriteIsToldWithItsPlace)
{
    const SequenceCase cases[] = {
        { "2.2 us after the mode byte, 3.4 us after the command", most_models, 2, 4,
            { "out 32 4E (mode), out 5F, out 5F, out 32 37" } },
        { "2.8 us after the mode byte, 2.8 us after the command", most_models, 3, 3,
            { "out 32 37, out 5F, out 5F, out 5F, in 32" } },
        { "1 us after each", later_models, 0, 0, {} },
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Time ended[2];
        for (bool watched : { true, false }) {
            Pc98::Setup setup;
            setup.usart_clock_hz = watched ? c.clock_hz : 0;
            VirtualPc pc(setup);
            RunResult result = pc.run([&c] {
                port_write(0x32, 0x4E);
                waits(c.waits_after_mode);
                port_write(0x32, 0x37);
                waits(c.waits_after_command);
                port_read(0x32);
                return int16_t(0);
            });
            ended[watched] = result.ended_at;
            if (!watched) {
                EXPECT_EQ(pc.machine().usart_spacing(), nullptr);
                continue;
            }
            const UsartSpacing& spacing = *pc.machine().usart_spacing();
            std::vector<std::string> told;
            for (const auto& warning : spacing.warnings()) {
                told.push_back(warning.place);
                EXPECT_LT(warning.gap, warning.needed);
            }
            EXPECT_EQ(told, c.warnings);
            EXPECT_EQ(spacing.places().size(), 2u);
        }
        EXPECT_EQ(ended[true], ended[false]) << "watching changed the run";
    }
}

// "case | defaults" -> the end time its fingerprint holds (the run as the
// machine gave it before any watch).
Time recorded_end(const std::string& case_name)
{
    std::ifstream in(TALVEK_TEST_DATA "/machine_time.txt");
    std::string line;
    const std::string key = case_name + " | defaults | ";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stoll(line.substr(key.size()));
    return -1;
}

// What com_open writes to reset the chip, each 2.2 us after the write
// before: the first 0x00 is a mode byte (synchronous, two sync characters
// follow), 0x40 the internal reset, 0x4E the asynchronous mode byte.
const std::vector<std::string> reset_sequence = {
    "out 32 00 (mode), out 5F, out 5F, out 32 00",
    "out 32 00, out 5F, out 5F, out 32 00",
    "out 32 00, out 5F, out 5F, out 32 40",
    "out 32 40, out 5F, out 5F, out 32 4E",
    "out 32 4E (mode), out 5F, out 5F, out 32 37",
};

class BenchmarkSpacing : public ::testing::TestWithParam<LineCase> { };

TEST_P(BenchmarkSpacing, OnlyThePortResetComesTooSoonAndOnlyOnMostModels)
{
    const LineCase& c = GetParam();
    Pc98::Setup setup;
    setup.usart_clock_hz = most_models;
    LineCaseRun line(c, setup);
    RunResult result = line.run({}, {}, false);
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.ended_at, recorded_end(c.name())) << "watching changed the run";

    const UsartSpacing& spacing = *line.pc.machine().usart_spacing();
    std::vector<std::string> told;
    for (const auto& warning : spacing.warnings())
        told.push_back(warning.place);
    EXPECT_EQ(told, reset_sequence);

    // The same accesses on a later model: every one holds. The table of
    // docs/DESIGN.md: each place, its smallest spacing, and its margin on
    // both models.
    std::ostringstream table;
    for (const auto& place : spacing.places()) {
        Time later_needed = I8251::recovery_time(later_models, place.after_mode_byte);
        EXPECT_GE(place.smallest_gap, later_needed) << place.accesses;
        char row[256];
        std::snprintf(row, sizeof row, "%-60s %9" PRIu64 " %7.3f %+7.3f %+7.3f\n", place.accesses.c_str(), place.count,
            double(place.smallest_gap) / 1e6, double(place.smallest_gap - place.needed) / 1e6,
            double(place.smallest_gap - later_needed) / 1e6);
        table << row;
    }
    std::printf("%s:\n%s", c.name().c_str(), table.str().c_str());
}

std::string case_name(const ::testing::TestParamInfo<LineCase>& info) { return case_name_of(info.param.name()); }

INSTANTIATE_TEST_SUITE_P(LineCases, BenchmarkSpacing, ::testing::ValuesIn(line_use_cases()), case_name);

}
