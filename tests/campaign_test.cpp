// The randomized reliability campaign (bench/support/campaign.h) in small:
// a few hundred seeded backups and restores on the virtual PC-9801, each
// checked against what happened on the line. `make bench` runs thousands.
#include "bench/support/campaign.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t seeds_per_block = 50;

class CampaignTest : public ::testing::TestWithParam<uint32_t> { };

TEST_P(CampaignTest, EveryRunKeepsEveryByteAndReportsWhatHappened)
{
    uint32_t first = 1 + GetParam() * seeds_per_block;
    for (uint32_t seed = first; seed < first + seeds_per_block; ++seed) {
        CampaignCase c = make_campaign_case(seed, small_campaign);
        std::vector<std::string> failures = run_campaign_case(c).failures;
        std::string report;
        for (const auto& failure : failures)
            report += "\n  " + failure;
        EXPECT_TRUE(failures.empty()) << c.describe() << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CampaignTest, ::testing::Range(0u, 6u));

// The checks see a run that goes wrong: a device whose XOFF latency is far
// beyond what a small receive queue absorbs, and a program slowed by its
// console, lose bytes, and the program says so.
TEST(CampaignChecksTest, ARunThatLosesBytesFails)
{
    CampaignCase c = make_campaign_case(1, small_campaign);
    c.bps = 19200;
    c.queue_size = 32;
    c.file_sizes = { 600 };
    c.sending.xoff_latency = 40;
    c.sending.start_delay = milliseconds(100);
    c.costs = {};
    c.costs.console_call = microseconds(250);
    c.verbose = true;
    c.receive_stop.reset();
    c.silence_after.reset();

    std::vector<std::string> failures = run_campaign_case(c).failures;

    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0], "R: exit status 255");
}

}
