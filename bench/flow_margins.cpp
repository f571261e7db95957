// Flow-control margins: for each receive buffer size (/T), the largest XOFF
// latency of the device (characters it still sends after the PC's XOFF has
// reached it) with which a backup loses nothing, while the program takes
// bytes at half the line rate. The taker is slowed by a slow console and
// disk (each call well under one character time, so the 8251A is never
// overrun), calibrated on the machine's clock.
//
//   build-bench/flow_margins [--bps N] [--summary FILE]
#include "bench/support/report.h"
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "sim/virtual_pc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string path = "A:\\MARGIN.YDR";
constexpr Time quiet_wait = milliseconds(4000); // 40 polls 100 ms apart at /W2

struct Outcome {
    bool lossless = false;
    Time ended_at = 0;
    unsigned xoffs = 0;
};

// The taker's speed comes from the cost of the console and disk calls it
// makes for each byte: with /D three console writes and one file write.
Pc98::Setup slow_setup(Time call_cost)
{
    Pc98::Setup setup;
    setup.costs.console_call = call_cost;
    setup.costs.file_call = call_cost;
    return setup;
}

Outcome receive(uint32_t bps, uint16_t queue_size, unsigned latency, size_t bytes, Time call_cost)
{
    auto files = generate_stream_files(queue_size + latency, { bytes });
    VirtualPc pc(slow_setup(call_cost));
    SimulatedDevice device(DeviceLine { .bits_per_second = bps });
    device.start_send(files, { .xoff_latency = latency });
    pc.plug(device);
    RunResult result = pc.run_program(
        { .args = { "R", path, format("/S%u", bps), format("/T%u", queue_size), "/D" } });
    Outcome outcome;
    outcome.lossless = !result.stuck && result.exit_status == 0 && pc.disk().exists(path)
        && pc.disk().bytes(path) == files[0];
    outcome.ended_at = result.ended_at;
    outcome.xoffs = device.xoffs_received();
    return outcome;
}

// The machine time a byte takes the receive loop, with the queue large
// enough that the device is never held: the loop is busy from the first
// byte to the last.
double seconds_per_byte(uint32_t bps, Time call_cost, size_t bytes)
{
    Outcome outcome = receive(bps, 32767, 2, bytes, call_cost);
    if (!outcome.lossless || outcome.xoffs != 0) {
        std::fprintf(stderr, "calibration run went wrong\n");
        std::exit(1);
    }
    DeviceSendSettings defaults;
    Time busy = outcome.ended_at - defaults.start_delay - quiet_wait;
    return in_seconds(busy) / double(bytes);
}

}

int main(int argc, char** argv)
{
    uint32_t bps = uint32_t(std::atoi(flag_value(argc, argv, "--bps", "19200").c_str()));
    double character = 10.0 / bps;

    // Calibrate: the loop's time per byte grows with the cost of its four
    // calls; aim at two character times.
    const size_t calibration_bytes = 8000;
    Time cost = microseconds(1);
    double per_byte = seconds_per_byte(bps, cost, calibration_bytes);
    for (int round = 0; round < 4; ++round) {
        cost += Time((2 * character - per_byte) / 4 * double(picoseconds_per_second));
        per_byte = seconds_per_byte(bps, cost, calibration_bytes);
    }
    double rate = character / per_byte;

    std::printf("Benchmark 4: flow-control margins (rerun: build-bench/flow_margins [--bps N])\n"
                "TALVEK R /S%u /Tn /D against the simulated device sending one stream file; the program takes\n"
                "bytes at %.3f of the line rate (console and disk calls of %.1f us each: %.1f us a byte against\n"
                "%.1f us a character). For each /Tn: the receive queue (n/2 entries) and its high mark (XOFF\n"
                "above it), and the largest XOFF latency of the device, in characters it still sends after the\n"
                "XOFF has reached it, with which the backup loses nothing (binary search, each run checked\n"
                "byte for byte; the next latency up loses bytes).\n\n",
        bps, rate, in_seconds(cost) * 1e6, per_byte * 1e6, character * 1e6);
    std::printf("%8s %8s %10s %12s %16s %9s\n", "/T", "entries", "high mark", "above mark", "largest latency",
        "wall (s)");

    std::vector<uint16_t> sizes { 32 };
    for (uint32_t size = 64; size <= 16384; size *= 2)
        sizes.push_back(uint16_t(size));
    sizes.push_back(32767);

    unsigned at_default = 0;
    bool searched_all = true;
    for (uint16_t size : sizes) {
        auto started = std::chrono::steady_clock::now();
        int entries = size / 2;
        int high = entries / 2 + entries / 4;
        // Long enough to fill the queue past its mark and through a burst.
        size_t bytes = size_t(4 * entries + 2000);
        // lossless(low) holds, lossless(high) does not.
        unsigned low = 0;
        unsigned top = unsigned(4 * entries + 16);
        bool none = !receive(bps, size, low, bytes + 4 * low, cost).lossless;
        bool unbounded = receive(bps, size, top, bytes + 4 * top, cost).lossless;
        if (!none && !unbounded) {
            while (top - low > 1) {
                unsigned middle = (low + top) / 2;
                if (receive(bps, size, middle, bytes + 4 * middle, cost).lossless)
                    low = middle;
                else
                    top = middle;
            }
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string largest = none ? "none" : unbounded ? format(">= %u", top) : format("%u", low);
        std::printf("%8u %8d %10d %12d %16s %9.2f\n", size, entries, high, entries - high, largest.c_str(), wall);
        std::fflush(stdout);
        if (size == 1024)
            at_default = low;
        searched_all = searched_all && !none && !unbounded;
    }
    std::printf("\n");
    summary_row(argc, argv, "4 flow control: XOFF latency margin at /T1024",
        format("%u characters (taker at %.2f)", at_default, rate), "", Goal::none);
    return searched_all ? 0 : 1;
}
