// The driver against a far end through the cable, in machine time.
#include "support/driver_fixture.h"

namespace {

// A stream without XON and XOFF in it.
std::vector<uint8_t> stream_bytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = uint8_t(i * 7 + i / 256);
        bytes[i] = (b == 0x11 || b == 0x13) ? uint8_t(b + 1) : b;
    }
    return bytes;
}

}

using ComLoopbackTest = DriverTest;

TEST_F(ComLoopbackTest, BytesPutAt19200ReachTheFarEndOneCharacterTimeApart)
{
    run([&] {
        open({ .tx_size = 32, .speed = 8 });
        auto bytes = stream_bytes(30);
        Time start = machine().now();
        for (uint8_t b : bytes)
            ASSERT_EQ(com_put(b), 0);
        wait_ms(20);

        ASSERT_EQ(peer.received_bytes(), bytes);
        const Time character = machine().usart().format().frame_time();
        EXPECT_GT(character, microseconds(520)); // 10 bits at 19200 bps: 520.8 us
        EXPECT_LT(character, microseconds(521));
        const auto& arrivals = peer.received();
        EXPECT_GE(arrivals[0].time - start, character);
        EXPECT_LT(arrivals[0].time - start, character + microseconds(50));
        for (size_t i = 1; i < arrivals.size(); ++i)
            EXPECT_EQ(arrivals[i].time - arrivals[i - 1].time, character) << i;
        EXPECT_EQ(arrivals.back().frame.format, machine().usart().format());
    });
}

struct SlowTakerCase {
    const char* what;
    bool honour;
    unsigned latency;
    bool expect_loss;
};
// The name the test runner shows for a case.
void PrintTo(const SlowTakerCase& c, std::ostream* out) { *out << c.what; }


class ComSlowTakerTest : public DriverTest, public ::testing::WithParamInterface<SlowTakerCase> { };

// 20 KB at 19200 bps into a 16-entry queue whose taker comes every 10 ms
// and takes what is there: between its visits only the queue's headroom
// above the high mark (4 entries) catches what the far end sends after
// the XOFF.
TEST_P(ComSlowTakerTest, TwentyKilobytesIntoASixteenEntryQueue)
{
    const SlowTakerCase c = GetParam();
    run([&] {
        open({ .rx_size = 32, .tx_size = 32, .flow = 1, .speed = 8 });
        auto sent = stream_bytes(20 * 1024);
        if (c.honour)
            peer.honour_xon_xoff(c.latency);
        peer.stream(machine().now(), sent);

        std::vector<uint8_t> got;
        bool lost = false;
        uint16_t bad_status = 0;
        const Time give_up = machine().now() + seconds(50);
        while (machine().now() < give_up && !(peer.streamed() == sent.size() && queues().rx_count == 0)) {
            wait_ms(10);
            for (;;) {
                QueueStatus s {};
                if (com_queue_status(&s) == 0x0200)
                    lost = true;
                if (s.rx_count == 0)
                    break;
                uint8_t data = 0;
                bad_status |= uint16_t(take(data) & 0xFF78);
                got.push_back(data);
            }
        }
        EXPECT_EQ(peer.streamed(), sent.size());
        EXPECT_EQ(bad_status, 0);
        EXPECT_EQ(lost, c.expect_loss);
        if (!c.expect_loss)
            EXPECT_EQ(got, sent);
        else
            EXPECT_LT(got.size(), sent.size());
        size_t xoffs = 0;
        for (uint8_t b : peer.received_bytes())
            xoffs += b == 0x13;
        EXPECT_GT(xoffs, c.honour ? 1000u : 0u); // with an honouring far end, about one per visit
    });
}

INSTANTIATE_TEST_SUITE_P(FarEnds, ComSlowTakerTest,
    ::testing::Values(SlowTakerCase { "HonoursXoffTwoCharactersLate", true, 2, false },
        // One character more than the headroom: shows the XOFF left at once.
        SlowTakerCase { "HonoursXoffThreeCharactersLate", true, 3, true },
        SlowTakerCase { "IgnoresXoff", false, 0, true }),
    [](const auto& p) { return std::string(p.param.what); });
