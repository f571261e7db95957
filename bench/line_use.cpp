// Line use and simulation speed: whole runs of the program on the virtual
// PC-9801 against the simulated device, backups of 64 KiB and 1 MiB in 1,
// 20 and 200 stream files at 300, 9600 and 19200 bps, received (TALVEK R)
// and sent (TALVEK S). For each run: its machine time against the floor
// that the exchange imposes, the time flow control held the sender, and the
// wall-clock time the simulation took.
//
//   build-bench/line_use [--quick] [--only CASE] [--summary FILE]
//   (--quick: the 64 KiB cases only; --only "R 1 MiB 1 file 19200 bps": that
//   case alone, to profile it)
#include "bench/support/line_cases.h"
#include "bench/support/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int file_wait_seconds = 2;           // the program's default /W
constexpr Time quiet_wait = milliseconds(100) * 20 * file_wait_seconds;
constexpr Time file_pause = seconds(file_wait_seconds);
constexpr size_t characters_left_in_usart = 2;   // holding and shift register

struct Measured {
    bool ok = false;
    std::string problem;
    Time run = 0;
    Time floor = 0;
    Time held = 0;
    unsigned xoffs = 0;
    Time own_wait = 0;
    double wall = 0;
};

Measured measure(const LineCase& c)
{
    Measured m;
    LineCaseRun line(c);
    const auto& files = line.files;
    const auto& stream = line.stream;
    const auto& send = line.send;
    auto& watch = line.watch;
    auto& pc = line.pc;
    auto& device = line.device;
    const std::string& path = line.path;

    auto start = std::chrono::steady_clock::now();
    RunResult result = line.run({}, {}, false);
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.run = result.ended_at;

    LineWatch::Side sender = c.mode == 'R' ? watch.device() : watch.pc();
    m.held = sender.held;
    m.xoffs = sender.xoffs;
    if (c.mode == 'R') {
        // The device's start and its gaps between files, every character
        // on the wire, and the quiet wait that ends the run. Whatever the
        // PC's XOFF holds the device is the program's own wait.
        m.floor = send.start_delay + wire_time(stream.size(), c.bps) + Time(c.files - 1) * send.file_gap + quiet_wait;
        m.own_wait = sender.idle_in_files;
        m.ok = !result.stuck && result.exit_status == 0 && pc.disk().exists(path) && pc.disk().bytes(path) == stream;
        if (!m.ok)
            m.problem = "the backup is not what the device sent";
    } else {
        // Each file: its characters up to the moment the PC's queue can be
        // empty (its last two are still in the 8251A and go out in the
        // pause), the time the device's XOFF held the line idle inside the
        // file (its storage is slower than 19200 bps), and the pause that
        // the program makes after each file.
        for (const auto& file : files)
            m.floor += wire_time(file.size() - characters_left_in_usart, c.bps) + file_pause;
        m.floor += sender.held_idle_in_files;
        m.own_wait = sender.idle_in_files - sender.held_idle_in_files;
        m.ok = !result.stuck && result.exit_status == 0 && device.stored_files() == files && device.lost_bytes() == 0
            && device.problems().empty();
        if (!m.ok)
            m.problem = "the device did not store exactly its files";
    }
    if (result.stuck)
        m.problem = "the machine got stuck";
    if (!m.ok)
        m.problem += format(" (status %d, output: %s)", result.exit_status, result.out.c_str());
    return m;
}

}

int main(int argc, char** argv)
{
    bool quick = has_flag(argc, argv, "--quick");
    std::printf("Benchmarks 1 and 2: line use and simulation speed (rerun: build-bench/line_use [--quick])\n"
                "Whole runs of TALVEK R and TALVEK S /Sbps on the virtual PC-9801 with the simulated device\n"
                "(its defaults: 100 ms start, 300 ms between files, XOFF obeyed within 2 characters; receiving,\n"
                "a 128-byte buffer stored at 1200 bytes/s with XOFF at 96). Default /W2 and /T1024.\n"
                "floor, received: start + characters on the wire (bytes x 10 bits / bps) + gaps + quiet wait (4 s).\n"
                "floor, sent: per file its characters up to an empty queue (its last 2 are still in the 8251A\n"
                "  and go out in the pause) + the time the device's XOFF held the line idle inside the file\n"
                "  (the device stores 1200 bytes/s, slower than 19200 bps) + the 2 s pause after each file.\n"
                "ratio = run / floor (goal <= 1.001: the program itself never makes the line wait).\n"
                "held: time flow control held the sender (R: the PC's XOFF held the device; S: the device's\n"
                "  XOFF held the PC). own wait: the sender's line idle inside stream files and not held by\n"
                "  the device (R: all of it, S: the part the device's XOFF does not explain).\n"
                "wall/h: wall-clock seconds per hour of simulated time. The round trip (R and S of 1 MiB in one\n"
                "file at 19200 bps) is each case's fastest of three runs.\n\n");
    std::printf("%-4s %-7s %5s %6s %12s %12s %9s %9s %6s %9s %8s %8s\n", "dir", "size", "files", "bps", "run (s)",
        "floor (s)", "ratio", "held (s)", "xoffs", "own wait", "wall (s)", "wall/h");

    std::vector<LineCase> cases = line_use_cases(quick);
    if (std::string only = flag_value(argc, argv, "--only", ""); !only.empty())
        std::erase_if(cases, [&only](const LineCase& c) { return c.name() != only; });

    double worst_ratio[2] = { 0, 0 };
    double worst_wall_per_hour = 0;
    double round_trip_wall = 0;
    Time round_trip_line = 0;
    bool all_ok = true;
    for (const LineCase& c : cases) {
        Measured m = measure(c);
        double ratio = double(m.run) / double(m.floor);
        double per_hour = m.wall / (in_seconds(m.run) / 3600.0);
        std::printf("%-4c %-7s %5zu %6u %12.3f %12.3f %9.6f %9.3f %6u %9.4f %8.3f %8.4f%s%s\n", c.mode,
            size_name(c.bytes).c_str(), c.files, c.bps, in_seconds(m.run), in_seconds(m.floor), ratio,
            in_seconds(m.held), m.xoffs, in_seconds(m.own_wait), m.wall, per_hour, m.ok ? "" : "  FAILED: ",
            m.problem.c_str());
        std::fflush(stdout);
        all_ok = all_ok && m.ok;
        double& worst = worst_ratio[c.mode == 'R' ? 0 : 1];
        worst = std::max(worst, ratio);
        worst_wall_per_hour = std::max(worst_wall_per_hour, per_hour);
        if (c.bytes == 1024 * 1024 && c.files == 1 && c.bps == 19200) {
            // The round trip's figure: the fastest of three runs, so that a
            // busy machine weighs less.
            double fastest = m.wall;
            for (int again = 0; again < 2; ++again)
                fastest = std::min(fastest, measure(c).wall);
            round_trip_wall += fastest;
            round_trip_line += m.run;
        }
    }

    std::printf("\n");
    const char* rows[2] = { "1 line use, received: worst run/floor", "1 line use, sent: worst run/floor" };
    for (int i = 0; i < 2; ++i)
        summary_row(argc, argv, rows[i], format("%.6f", worst_ratio[i]), "<= 1.001",
            worst_ratio[i] <= 1.001 ? Goal::met : Goal::missed);
    summary_row(argc, argv, "2 simulation: worst wall s per simulated hour", format("%.4f s", worst_wall_per_hour),
        "", Goal::none);
    if (round_trip_line > 0)
        summary_row(argc, argv, "2 simulation: 1 MiB round trip at 19200 bps",
            format("%.3f s wall for %.1f min (fastest of 3)", round_trip_wall, in_seconds(round_trip_line) / 60),
            "< 0.45 s", round_trip_wall < 0.45 ? Goal::met : Goal::missed);
    if (!all_ok)
        summary_row(argc, argv, "1 line use: runs that went wrong", "some (see above)", "none", Goal::missed);
    return all_ok ? 0 : 1;
}
