// The simulation's cost a byte, exactly: one run of TALVEK R or S of 1 MiB
// in one stream file at 19200 bps on the virtual PC-9801 against the
// simulated device, with the machine services it entered a byte and its
// wall time (noisy: it moves with the host far more than the code). Under
// callgrind the run is the function measured_run, so that
//   valgrind --tool=callgrind --toggle-collect='*measured_run*' build-bench/service_cost R
// counts the instructions of the run only (not the stream's making nor the
// checks after it); bench/run_all.sh does so where valgrind is installed
// and prints instructions a byte (service_cost --report).
//
//   build-bench/service_cost R|S [--host-clock] [--kib N] [--out FILE]
//   --host-clock: the machine under a real clock (the host's path: the
//     catch-up at every service) of a host of fixed speed, each reading of
//     the clock host_reading_step after the one before, so that the run is
//     the same every time.
//   --out FILE: "bytes services wall-seconds ok" for the report (from a
//     run without callgrind, whose wall time means something).
//   build-bench/service_cost --one-service N
//     N writes to a port no chip answers, the simplest service there is
//     (under callgrind, measured_services holds them: its instructions / N
//     are the cost of a service's entry, its look at the bus and its exit).
//   build-bench/service_cost --one-poll N
//     N polls of the interrupt flag as a queue poll makes them (save and
//     disable, restore: two quiet services), idle jumps included, in
//     measured_polls.
//   build-bench/service_cost --report DIR [--summary FILE]
//     reads DIR/{R,S,R-host}.out and the callgrind files of the same runs,
//     DIR/{R,S,R-host}.callgrind, and prints the figures.
#include "bench/support/line_cases.h"
#include "bench/support/report.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// What a host's service call and its reading of the clock take on a
// machine of about this one's speed.
constexpr Time host_reading_step = 250'000; // 0.25 us

// A real clock of a host of fixed speed: time moves by a step at each
// reading, and a wait returns at its deadline.
class FixedSpeedHostClock final : public Clock {
public:
    bool is_virtual() const override { return false; }
    Time now() override { return m_time += host_reading_step; }
    void wait(Time deadline) override { m_time = std::max(m_time + host_reading_step, deadline); }

private:
    Time m_time = 0;
};

[[gnu::noinline]] RunResult measured_run(LineCaseRun& line) { return line.run({}, {}, false); }

[[gnu::noinline]] void measured_services(long count)
{
    for (long i = 0; i < count; ++i)
        port_write(0x90, 0);
}

[[gnu::noinline]] void measured_polls(long count)
{
    for (long i = 0; i < count; ++i)
        interrupts_restore(interrupts_save_disable());
}

std::string with_commas(double value)
{
    std::string digits = format("%.0f", value < 0 ? 0 : value);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

// The instructions that callgrind counted, from its output file.
std::optional<double> callgrind_total(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
            return std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    return std::nullopt;
}

struct Figures {
    double bytes = 0, services = 0, wall = 0;
    bool ok = false;
    std::optional<double> instructions;
    double per_byte() const { return *instructions / bytes; }
};

std::optional<Figures> read_figures(const std::string& dir, const std::string& name)
{
    Figures f;
    std::ifstream in(dir + "/" + name + ".out");
    int ok = 0;
    if (!(in >> f.bytes >> f.services >> f.wall >> ok) || f.bytes <= 0)
        return std::nullopt;
    f.ok = ok != 0;
    f.instructions = callgrind_total(dir + "/" + name + ".callgrind");
    if (!f.instructions)
        return std::nullopt;
    return f;
}

int report(int argc, char** argv, const std::string& dir)
{
    auto r = read_figures(dir, "R"), s = read_figures(dir, "S"), host = read_figures(dir, "R-host");
    std::printf("Simulation cost a byte (callgrind, the run only, 1 MiB in one file at 19200 bps):\n");
    std::printf("%-28s %14s %14s %10s %s\n", "run", "instructions", "a byte", "services", "wall (noisy)");
    bool all = true;
    for (auto [name, f] : { std::pair { "R, virtual clock", &r }, { "S, virtual clock", &s }, { "R, host clock", &host } }) {
        if (!*f) {
            std::printf("%-28s (no figures in %s)\n", name, dir.c_str());
            all = false;
            continue;
        }
        const Figures& g = **f;
        std::printf("%-28s %14s %14s %10.1f %.3f s (native)%s\n", name, with_commas(*g.instructions).c_str(),
            with_commas(g.per_byte()).c_str(), g.services / g.bytes, g.wall, g.ok ? "" : "  FAILED");
        all = all && g.ok;
    }
    if (r)
        summary_row(argc, argv, "2 simulation: R instructions a byte",
            format("%s (%.1f services a byte; wall %.3f s, noisy)", with_commas(r->per_byte()).c_str(),
                r->services / r->bytes, r->wall),
            "<= 1,600", r->ok && r->per_byte() <= 1600 ? Goal::met : Goal::missed);
    if (s)
        summary_row(argc, argv, "2 simulation: S instructions a byte",
            format("%s (%.1f services a byte; wall %.3f s, noisy)", with_commas(s->per_byte()).c_str(),
                s->services / s->bytes, s->wall),
            "<= 1,400", s->ok && s->per_byte() <= 1400 ? Goal::met : Goal::missed);
    if (r && host)
        summary_row(argc, argv, "2 simulation: R under a host clock",
            format("%s a byte, %.2f x R (%.1f services a byte)", with_commas(host->per_byte()).c_str(),
                host->per_byte() / r->per_byte(), host->services / host->bytes),
            "<= 1.2 x R", host->ok && host->per_byte() <= 1.2 * r->per_byte() ? Goal::met : Goal::missed);
    return all ? 0 : 1;
}

}

int main(int argc, char** argv)
{
    if (std::string dir = flag_value(argc, argv, "--report", ""); !dir.empty())
        return report(argc, argv, dir);
    for (const char* loop : { "--one-service", "--one-poll" }) {
        std::string count = flag_value(argc, argv, loop, "");
        if (count.empty())
            continue;
        VirtualPc pc;
        long times = std::atol(count.c_str());
        bool polls = std::string(loop) == "--one-poll";
        RunResult result = pc.run([times, polls] {
            if (polls)
                measured_polls(times);
            else
                measured_services(times);
            return int16_t(0);
        });
        std::printf("%ld %s, machine time %.6f s\n", times, polls ? "polls" : "services", in_seconds(result.ended_at));
        return result.stuck ? 1 : 0;
    }
    if (argc < 2 || (std::string(argv[1]) != "R" && std::string(argv[1]) != "S")) {
        std::fprintf(stderr, "usage: service_cost R|S [--host-clock] [--kib N] [--out FILE]\n"
                             "       service_cost --report DIR [--summary FILE]\n");
        return 2;
    }
    char mode = argv[1][0];
    size_t bytes = size_t(std::atol(flag_value(argc, argv, "--kib", "1024").c_str())) * 1024;
    FixedSpeedHostClock host_clock;
    Clock* clock = has_flag(argc, argv, "--host-clock") ? &host_clock : nullptr;
    LineCaseRun line({ mode, bytes, 1, 19200 }, {}, clock);
    // The services of the run alone: the machine counts from its making.
    uint64_t services_before = line.pc.machine().services_entered();
    auto start = std::chrono::steady_clock::now();
    RunResult result = measured_run(line);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool stored = mode == 'R' ? line.pc.disk().bytes(line.path) == line.stream
                              : line.device.stored_files() == line.files && line.device.lost_bytes() == 0;
    bool ok = !result.stuck && result.exit_status == 0 && stored;
    double services = double(line.pc.machine().services_entered() - services_before);
    std::printf("%c%s: %zu bytes, %.1f services a byte, %.3f s wall (noisy)%s\n", mode, clock ? " (host clock)" : "",
        bytes, services / double(bytes), wall, ok ? "" : ", FAILED");
    if (std::string out = flag_value(argc, argv, "--out", ""); !out.empty()) {
        std::FILE* file = std::fopen(out.c_str(), "w");
        if (!file)
            return 1;
        std::fprintf(file, "%zu %.0f %.6f %d\n", bytes, services, wall, ok ? 1 : 0);
        std::fclose(file);
    }
    return ok ? 0 : 1;
}
