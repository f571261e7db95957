// Flow-control margins: for each receive buffer size (/T), the largest XOFF
// latency of the device (characters it still sends after the PC's XOFF has
// reached it) with which a backup loses nothing, while the program takes
// bytes at half the line rate. The taker is slowed by a slow console and
// disk (each call well under one character time, so the 8251A is never
// overrun), calibrated on the machine's clock.
//
// The host's row: talvek R on a pty against the device simulator that
// ignores XOFF altogether (its latency is the whole stream), storing into a
// FIFO read at half the line rate, in real time: what the tty hands over
// is held by the host attachment while the PC's XOFF stands.
//
//   build-bench/flow_margins [--bps N] [--no-host] [--summary FILE]
#include "bench/support/host_programs.h"
#include "bench/support/report.h"
#include "bench/support/slow_fifo.h"
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "sim/virtual_pc.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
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

struct HostOutcome {
    bool lossless = false;
    std::string xoffs;
    double wall = 0;
};

HostOutcome receive_on_host(const std::string& build, const std::string& dir, uint32_t bps, uint16_t queue_size, size_t bytes)
{
    using namespace host_bench;
    std::string name = format("T%u", queue_size);
    std::string sent = dir + "/" + name + ".sent";
    Device device(build + "/talvek_device", dir, name,
        { "send", "--ignore-xoff", "--speed", std::to_string(bps), "--files", std::to_string(bytes), "--stream-out", sent });
    // Nothing read until the pipe is full, then half the line's rate.
    SlowFifo fifo(dir + "/" + name + ".YDR", { .bytes_per_read = bps / 200, .from_full = true });
    fifo.start_reading();
    int answer[2];
    if (::pipe(answer) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    // The FIFO exists: talvek asks before it overwrites it.
    if (::write(answer[1], "Y", 1) != 1)
        fail("pipe: no room for the answer");
    ::close(answer[1]);
    Start start;
    start.args = { build + "/talvek", "R", name + ".YDR", "/W1", format("/S%u", bps), format("/T%u", queue_size),
        "/P" + device.tty() };
    start.input = answer[0];
    start.error_file = dir + "/" + name + ".err";
    start.dir = dir;
    auto started = host_bench::Clock::now();
    pid_t pid = spawn(start);
    ::close(answer[0]);
    Usage usage = wait_measured(pid, started, std::chrono::seconds(120));
    std::string got = fifo.finish();
    auto report = device.finish();
    HostOutcome outcome;
    outcome.lossless = usage.exited_ok() && got == read_whole(sent).value_or("?") && got.size() == bytes;
    outcome.xoffs = report["xoff_received"];
    outcome.wall = usage.wall;
    return outcome;
}

// Benchmark 4 on the host. Returns the summary's text.
std::string host_margins(const std::string& build, uint32_t bps, bool& all_lossless)
{
    std::printf("\nOn the host: talvek R /S%u /Tn on a pty against the device simulator ignoring XOFF (a latency\n"
                "of the whole stream), into a FIFO of 4 KiB that is read at half the line's rate once it is full,\n"
                "in real time. The stream: 4 KiB + 4 x entries + 2000 bytes, written by the device at the line's\n"
                "pace whatever talvek says; XOFFs: how often talvek's driver asked it to hold.\n\n",
        bps);
    std::printf("%8s %8s %10s %16s %10s %8s %9s\n", "/T", "entries", "high mark", "device latency", "result", "XOFFs",
        "wall (s)");
    char dir_template[] = "/tmp/talvek-margins-XXXXXX";
    if (!::mkdtemp(dir_template))
        host_bench::fail(std::string("mkdtemp: ") + std::strerror(errno));
    std::string dir = dir_template;
    all_lossless = true;
    for (uint16_t size : { uint16_t(32), uint16_t(64), uint16_t(256), uint16_t(1024) }) {
        int entries = size / 2;
        size_t bytes = size_t(SlowFifo::pipe_size + 4 * entries + 2000);
        HostOutcome outcome = receive_on_host(build, dir, bps, size, bytes);
        std::printf("%8u %8d %10d %16s %10s %8s %9.2f\n", size, entries, entries / 2 + entries / 4,
            format("%zu (all)", bytes).c_str(), outcome.lossless ? "lossless" : "LOST", outcome.xoffs.c_str(),
            outcome.wall);
        std::fflush(stdout);
        all_lossless = all_lossless && outcome.lossless;
    }
    if (all_lossless)
        std::filesystem::remove_all(dir);
    else
        std::printf("The runs' files are kept in %s.\n", dir.c_str());
    return all_lossless ? "any latency (XOFF ignored): nothing lost at /T32 to /T1024" : "bytes lost on the host";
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
    bool host_lossless = true;
    if (!has_flag(argc, argv, "--no-host")) {
        std::string build = flag_value(argc, argv, "--build", host_bench::own_folder());
        std::string text = host_margins(build, bps, host_lossless);
        summary_row(argc, argv, "4 flow control on the host (pty, taker at 0.5)", text, "lossless",
            host_lossless ? Goal::met : Goal::missed);
    }
    return searched_all && host_lossless ? 0 : 1;
}
