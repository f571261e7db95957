// The randomized reliability campaign at length: many thousands of seeded
// cases (see bench/support/campaign.h), each a backup and a restore on the
// virtual PC-9801, run in parallel worker processes. Prints how many ran
// and failed, with the seed and the failed checks of each failure, and the
// CPU time the workers took (their wall time for information).
//
//   build-bench/campaign [--runs N] [--first SEED] [--jobs N] [--summary FILE]
//   build-bench/campaign --seed SEED     (one case, described)
//   --over N: device XOFF latencies N characters beyond the queue's margin,
//   to see that the margin is where losses begin (failures are expected).
#include "bench/support/campaign.h"
#include "bench/support/report.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The CPU time (user and system) of the whole campaign's worker processes
// before the simulation was made faster: seeds 1 to 20000, 15 workers,
// commit af864a9 (main when the speed-up began) built as make bench built it
// then, its cases driven by this file's main and measured on the machine that
// bench/README.md names (15 CPUs, AMD EPYC) on 2026-12-20 at load averages of
// 3 to 11: 226.2, 227.7 and 227.8 s, walls of 22.5 to 30.7 s. The goal is at
// most 0.6 of the middle one. CPU time moves far less with the machine's
// load than wall time does.
constexpr double cpu_seconds_before_speed_up = 227.7;

// What the runs did, summed over the cases.
struct Tally {
    unsigned runs = 0;
    unsigned receive_stopped = 0;
    unsigned ended_by_silence = 0;
    unsigned pc_held_device = 0;
    unsigned send_stopped = 0;
    unsigned end_supplied = 0;
    unsigned cut_inside_prefix = 0;
    unsigned device_held_pc = 0;

    void add(const CampaignRun& run)
    {
        ++runs;
        receive_stopped += run.receive_stopped;
        ended_by_silence += run.ended_by_silence;
        pc_held_device += run.pc_xoffs > 0;
        send_stopped += run.send_stopped;
        end_supplied += run.end_supplied;
        cut_inside_prefix += run.cut_inside_prefix;
        device_held_pc += run.device_xoffs > 0;
    }
    void write(std::FILE* out) const
    {
        std::fprintf(out, "TALLY %u %u %u %u %u %u %u %u\n", runs, receive_stopped, ended_by_silence, pc_held_device,
            send_stopped, end_supplied, cut_inside_prefix, device_held_pc);
    }
    void read(const char* line)
    {
        Tally t;
        if (std::sscanf(line, "TALLY %u %u %u %u %u %u %u %u", &t.runs, &t.receive_stopped, &t.ended_by_silence,
                &t.pc_held_device, &t.send_stopped, &t.end_supplied, &t.cut_inside_prefix, &t.device_held_pc)
            != 8)
            return;
        runs += t.runs;
        receive_stopped += t.receive_stopped;
        ended_by_silence += t.ended_by_silence;
        pc_held_device += t.pc_held_device;
        send_stopped += t.send_stopped;
        end_supplied += t.end_supplied;
        cut_inside_prefix += t.cut_inside_prefix;
        device_held_pc += t.device_held_pc;
    }
};

double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

CampaignCase draw_case(uint32_t seed, unsigned over)
{
    CampaignCase c = make_campaign_case(seed, full_campaign);
    c.sending.xoff_latency += over;
    return c;
}

// Runs seeds first, first + step, ... below end; writes one line for each
// failure to `out`, and the tally last.
void worker(uint32_t first, uint32_t end, uint32_t step, unsigned over, std::FILE* out)
{
    Tally tally;
    for (uint32_t seed = first; seed < end; seed += step) {
        CampaignCase c = draw_case(seed, over);
        CampaignRun run = run_campaign_case(c);
        tally.add(run);
        if (!run.failures.empty()) {
            std::fprintf(out, "FAIL %s\n", c.describe().c_str());
            for (const auto& failure : run.failures)
                std::fprintf(out, "     %s\n", failure.c_str());
            std::fflush(out);
        }
    }
    tally.write(out);
}

}

int main(int argc, char** argv)
{
    if (std::string seed = flag_value(argc, argv, "--seed", ""); !seed.empty()) {
        unsigned over = unsigned(std::strtoul(flag_value(argc, argv, "--over", "0").c_str(), nullptr, 10));
        CampaignCase c = draw_case(uint32_t(std::strtoul(seed.c_str(), nullptr, 10)), over);
        std::printf("%s\n", c.describe().c_str());
        auto failures = run_campaign_case(c).failures;
        for (const auto& failure : failures)
            std::printf("  %s\n", failure.c_str());
        std::printf("%s\n", failures.empty() ? "passed" : "FAILED");
        return failures.empty() ? 0 : 1;
    }

    uint32_t runs = uint32_t(std::strtoul(flag_value(argc, argv, "--runs", "20000").c_str(), nullptr, 10));
    uint32_t first = uint32_t(std::strtoul(flag_value(argc, argv, "--first", "1").c_str(), nullptr, 10));
    unsigned default_jobs = std::max(1u, std::thread::hardware_concurrency());
    unsigned jobs = unsigned(std::strtoul(flag_value(argc, argv, "--jobs", std::to_string(default_jobs)).c_str(), nullptr, 10));
    jobs = std::max(1u, std::min(jobs, runs));
    unsigned over = unsigned(std::strtoul(flag_value(argc, argv, "--over", "0").c_str(), nullptr, 10));

    std::printf("Reliability campaign (rerun: build-bench/campaign [--runs N] [--first SEED]; one case:\n"
                "build-bench/campaign --seed SEED). Seeds %u to %u, each a TALVEK R of a simulated device and\n"
                "a TALVEK S of the backup to another, with random streams, speeds, /T, /W, /D, XOFF latencies\n"
                "within the queue's margin%s, slow consoles and disks and STOP presses; %u worker processes.\n",
        first, first + runs - 1, over ? format(" + %u", over).c_str() : "", jobs);
    std::fflush(stdout);

    auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<pid_t, std::FILE*>> workers;
    for (unsigned job = 0; job < jobs; ++job) {
        std::FILE* out = std::tmpfile();
        pid_t pid = fork();
        if (pid == 0) {
            worker(first + job, first + runs, jobs, over, out);
            std::fclose(out);
            _exit(0);
        }
        workers.emplace_back(pid, out);
    }

    Tally tally;
    unsigned failed = 0;
    bool crashed = false;
    double cpu = 0;
    for (auto& [pid, out] : workers) {
        int status = 0;
        rusage usage {};
        wait4(pid, &status, 0, &usage);
        cpu += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            crashed = true;
            std::printf("a worker ended abnormally (status %d): its last case crashed\n", status);
        }
        std::rewind(out);
        char line[4096];
        while (std::fgets(line, sizeof line, out)) {
            if (std::string(line).rfind("TALLY ", 0) == 0) {
                tally.read(line);
                continue;
            }
            if (std::string(line).rfind("FAIL ", 0) == 0)
                ++failed;
            std::fputs(line, stdout);
        }
        std::fclose(out);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%u cases ran, %u failed, in %.1f s wall and %.1f s CPU of the workers (user and system).\n"
                "TALVEK R: %u stopped by STOP, %u ended by a quiet line with files to come, %u held the device\n"
                "with XOFF. TALVEK S: %u stopped by STOP, %u supplied a missing end byte, %u refused a backup\n"
                "cut inside a prefix, %u were held by the device's XOFF.\n\n",
        tally.runs, failed, wall, cpu, tally.receive_stopped, tally.ended_by_silence, tally.pc_held_device,
        tally.send_stopped, tally.end_supplied, tally.cut_inside_prefix, tally.device_held_pc);
    summary_row(argc, argv, "reliability campaign", format("%u runs, %u failed", tally.runs, failed), "0 failed",
        failed == 0 && !crashed && tally.runs == runs ? Goal::met : Goal::missed);
    if (runs == 20000 && first == 1 && jobs == default_jobs)
        summary_row(argc, argv, "reliability campaign: CPU time",
            format("%.1f s CPU (%.1f s wall), %u workers", cpu, wall, jobs),
            format("<= 0.6 x %.1f s = %.1f s", cpu_seconds_before_speed_up, 0.6 * cpu_seconds_before_speed_up),
            cpu <= 0.6 * cpu_seconds_before_speed_up ? Goal::met : Goal::missed);
    return failed == 0 && !crashed ? 0 : 1;
}
