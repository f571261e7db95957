// Machine time to the picosecond. Every case of the line-use benchmark,
// run with its defaults, with /D, /T32, /T64 and /W1, and with STOP at a
// spread of moments, leaves a fingerprint: when the run ended, its exit
// status, and hashes of everything written to the console and to standard
// output. tests/data/machine_time.txt holds the fingerprints as the machine
// gave them before its simulation was made faster; a change that only
// makes the simulation cheaper must leave every one of them alone.
//
// The idle jump's shortcut over repeated polls holds only while no wait
// loop of the program counts its passes: whole runs with and without it
// must agree.
#include "bench/support/line_cases.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>

namespace {

// FNV-1a, 64 bits: the same value on every host.
uint64_t text_hash(const std::string& text)
{
    uint64_t hash = 0xCBF29CE484222325u;
    for (char c : text) {
        hash ^= uint8_t(c);
        hash *= 0x100000001B3u;
    }
    return hash;
}

std::string fingerprint(const RunResult& result)
{
    char text[96];
    std::snprintf(text, sizeof text, "%" PRId64 " %d %016" PRIx64 " %016" PRIx64, result.ended_at,
        int(result.exit_status), text_hash(result.console), text_hash(result.out));
    return text;
}

struct Variant {
    std::string name;
    std::vector<std::string> options;
    std::vector<Time> stops;
};

// STOP before the device's first byte, at odd moments a third and two
// thirds through the characters on the wire, and after them (in the quiet
// wait of R, in a pause or the end of S).
std::vector<Variant> variants(const LineCase& c)
{
    Time wire = wire_time(c.bytes, c.bps);
    Time after = wire + Time(c.files - 1) * milliseconds(300) + milliseconds(1500);
    return {
        { "defaults", {}, {} },
        { "/D", { "/D" }, {} },
        { "/T32", { "/T32" }, {} },
        { "/T64", { "/T64" }, {} },
        { "/W1", { "/W1" }, {} },
        { "STOP early", {}, { milliseconds(50) } },
        { "STOP at a third", {}, { wire / 3 + 12'345'679 } },
        { "STOP at two thirds", {}, { wire * 2 / 3 + 98'765'431 } },
        { "STOP after", {}, { after } },
    };
}

// "case name | variant" -> fingerprint
const std::map<std::string, std::string>& expected()
{
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> entries;
        std::ifstream in(TALVEK_TEST_DATA "/machine_time.txt");
        std::string line;
        while (std::getline(in, line)) {
            size_t bar = line.rfind(" | ");
            if (line.empty() || line[0] == '#' || bar == std::string::npos)
                continue;
            entries[line.substr(0, bar)] = line.substr(bar + 3);
        }
        return entries;
    }();
    return table;
}

struct TimedRun {
    LineCase line_case;
    Variant variant;
    std::string key() const { return line_case.name() + " | " + variant.name; }
};

std::vector<TimedRun> timed_runs()
{
    std::vector<TimedRun> runs;
    for (const LineCase& c : line_use_cases())
        for (const Variant& variant : variants(c))
            runs.push_back({ c, variant });
    return runs;
}

void PrintTo(const TimedRun& run, std::ostream* out) { *out << run.key(); }

class MachineTimeTest : public ::testing::TestWithParam<TimedRun> { };

TEST_P(MachineTimeTest, TheRunEndsAtTheSamePicosecondWithTheSameOutput)
{
    ASSERT_FALSE(expected().empty()) << "no fingerprints in " TALVEK_TEST_DATA "/machine_time.txt";
    const TimedRun& timed = GetParam();
    LineCaseRun line(timed.line_case);
    std::string actual = fingerprint(line.run(timed.variant.options, timed.variant.stops));
    auto found = expected().find(timed.key());
    std::string want = found == expected().end() ? "(none recorded)" : found->second;
    EXPECT_EQ(actual, want) << "line: " << timed.key() << " | " << actual;
}

std::string run_name(const ::testing::TestParamInfo<TimedRun>& test) { return case_name_of(test.param.key()); }

INSTANTIATE_TEST_SUITE_P(LineCases, MachineTimeTest, ::testing::ValuesIn(timed_runs()), run_name);

// The shortcut on and off: the fast cases with the variants that change the
// program's loops most.
TEST(RepeatedPollsTest, TheShortcutChangesNoWholeRun)
{
    for (const LineCase& c : line_use_cases(true)) {
        for (const Variant& variant : variants(c)) {
            if (variant.name != "defaults" && variant.name != "/D" && variant.name != "/T32"
                && variant.name != "STOP at a third")
                continue;
            std::string fingerprints[2];
            for (bool skip : { false, true }) {
                Pc98::Setup setup;
                setup.skip_repeated_polls = skip;
                LineCaseRun line(c, setup);
                fingerprints[skip] = fingerprint(line.run(variant.options, variant.stops));
            }
            EXPECT_EQ(fingerprints[true], fingerprints[false]) << c.name() << " | " << variant.name;
        }
    }
}

int stop_handler_calls = 0;
void count_stop() { ++stop_handler_calls; }

// Loops of interrupt-flag services, each polling until the STOP handler
// has run, with the STOP inside the first stretch of polls (an event falls
// due within the time the shortcut would leave out) and long after it.
TEST(RepeatedPollsTest, PollLoopsOfEveryShapeEndAtTheSameTime)
{
    struct Loop {
        const char* name;
        void (*pass)();
    };
    const Loop loops[] = {
        { "enable", [] { interrupts_enable(); } },
        { "save, restore", [] { interrupts_restore(interrupts_save_disable()); } },
        { "disable, enable, enable", [] {
             interrupts_disable();
             interrupts_enable();
             interrupts_enable();
         } },
        { "nested sections", [] {
             uint16_t outer = interrupts_save_disable();
             uint16_t inner = interrupts_save_disable();
             interrupts_restore(inner);
             interrupts_restore(outer);
         } },
    };
    for (const Loop& loop : loops) {
        for (Time stop_at : { microseconds(5) + 1, milliseconds(3) + 7 }) {
            Time ended[2];
            int passes[2] = { 0, 0 };
            for (bool skip : { false, true }) {
                Pc98::Setup setup;
                setup.skip_repeated_polls = skip;
                VirtualPc pc(setup);
                stop_handler_calls = 0;
                int& made = passes[skip];
                RunResult result = pc.run(
                    [&loop, &made] {
                        vector_set(vector_stop_key, count_stop);
                        for (; stop_handler_calls == 0; ++made)
                            loop.pass();
                        return int16_t(0);
                    },
                    { .stop_presses = { stop_at } });
                ASSERT_FALSE(result.stuck) << loop.name;
                ended[skip] = result.ended_at;
            }
            EXPECT_EQ(ended[true], ended[false]) << loop.name << ", STOP at " << stop_at << " ps";
            if (stop_at > milliseconds(1)) {
                EXPECT_LT(passes[true], passes[false]) << loop.name << ": the shortcut was not taken";
            }
        }
    }
}

// What the shortcut assumes no program does: a loop that gives up after a
// number of polls makes fewer of them before the jump, and ends at another
// time.
TEST(RepeatedPollsTest, ALoopThatCountsItsPassesWouldSeeTheShortcut)
{
    Time ended[2];
    for (bool skip : { false, true }) {
        Pc98::Setup setup;
        setup.skip_repeated_polls = skip;
        VirtualPc pc(setup);
        pc.machine().scheduler().after(milliseconds(1), [] { });
        ended[skip] = pc.run([] {
                            for (int pass = 0; pass < 20; ++pass)
                                interrupts_restore(interrupts_save_disable());
                            return int16_t(0);
                        }).ended_at;
    }
    EXPECT_NE(ended[true], ended[false]);
}

}
