// The host program's CPU and memory on a real line: talvek on a pty
// against the device simulator at 19200 bps, in real time. For a backup
// (talvek R) and a restore (talvek S) of a 256 KiB stream, and for a wait
// in Ready with no device sending: talvek's user and system CPU seconds and
// peak resident memory, from wait4(), against the wall time of its run.
// Beside them, cat reading the same stream from a tty in raw mode, the
// least any program can spend to take those bytes from the line. The
// backup and cat once more with the device handing its characters to the
// pty 32 at a time, as USB adapters do.
//
//   build-bench/host_cpu [--build DIR] [--quick] [--kib N] [--summary FILE]
//   (--build: where talvek and talvek_device are, default this program's
//   own folder; --quick: a 5 s wait in Ready instead of 30 s; --kib: the
//   stream's size, default 256)
#include "bench/support/host_programs.h"
#include "bench/support/report.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <langinfo.h>
#include <clocale>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace host_bench;

constexpr uint32_t bps = 19200;
constexpr int stream_files = 4;
// Twice what the line brings: the receiving device never holds the PC
// back for its storage, only for its pauses after each file's end byte.
constexpr uint32_t device_storage_rate = 2 * bps / 10;

// R: under 1 % of a core and at most half of cat's CPU on the same stream;
// S: under 1.5 % and below cat's; R in bursts: see burst_size; Ready: under 0.03 % and at most 2
// wake-ups (sleeps) a second.
constexpr double receive_goal_percent = 1.0;
constexpr double receive_goal_of_cat = 0.5;
constexpr double send_goal_percent = 1.5;
constexpr double send_goal_of_cat = 1.0;
constexpr double ready_goal_percent = 0.03;
// The same stream handed to the tty in bursts, as USB adapters hand it
// over (the device writes 32 characters at once and then waits their
// time): under 0.3 %.
constexpr size_t burst_size = 32;
constexpr double burst_goal_percent = 0.3;
constexpr double ready_goal_wakeups = 2.0;
// "A few MiB", read as under 5.
constexpr double memory_goal_mib = 5.0;

struct Row {
    std::string what;
    Usage usage;
    std::optional<double> goal_percent;
    bool checked = false;   // the run did what it should
    std::string note;
};

std::string files_option(size_t bytes)
{
    std::string text;
    for (int i = 0; i < stream_files; ++i) {
        size_t size = bytes / stream_files + (i == stream_files - 1 ? bytes % stream_files : 0);
        if (i)
            text += ',';
        text += std::to_string(size);
    }
    return text;
}

std::string as_kib(double bytes) { return format("%.0f KiB", bytes / 1024); }

} // namespace

int main(int argc, char** argv)
{
    std::string build = flag_value(argc, argv, "--build", own_folder());
    bool quick = has_flag(argc, argv, "--quick");
    size_t bytes = size_t(std::atol(flag_value(argc, argv, "--kib", "256").c_str())) * 1024;
    if (bytes < 1024)
        fail("--kib: at least 1");
    int ready_seconds = quick ? 5 : 30;
    // talvek shows its Japanese text in the locale's character set; the
    // stopped run is recognised by its UTF-8 text.
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        ::setenv("LC_ALL", "C.UTF-8", 1);
    std::string talvek = build + "/talvek";
    std::string device = build + "/talvek_device";
    for (const auto& program : { talvek, device })
        if (::access(program.c_str(), X_OK) != 0)
            fail(program + " is not built");

    char dir_template[] = "/tmp/talvek-host-cpu-XXXXXX";
    if (!::mkdtemp(dir_template))
        fail(std::string("mkdtemp: ") + std::strerror(errno));
    std::string dir = dir_template;
    const std::string sent = dir + "/sent.bin";
    const std::string backup_name = "BENCH.YDR";
    const std::string restored = dir + "/restored.bin";
    const std::string files = files_option(bytes);
    double line_seconds = double(bytes) * 10.0 / bps;
    auto limit = std::chrono::milliseconds(int64_t(line_seconds * 2000) + 60000);

    std::printf("Benchmark 3: the host program's CPU and memory on a pty (rerun: build-bench/host_cpu [--quick])\n"
                "talvek and the device simulator on a pty at %u bps, in real time. A stream of %s in %d files\n"
                "(%.1f s on the line): talvek R /W1 stores it, talvek S /W1 sends it back to a device that stores\n"
                "%u bytes a second (twice the line's rate) and pauses 500 ms after each file's end byte; cat\n"
                "reads the same stream from the pty's other side in raw mode into /dev/null (the device closes\n"
                "the pty 250 ms after its last byte). talvek R and cat once more with the device writing %zu\n"
                "characters at once to the pty and then waiting their time, as a USB adapter hands them over.\n"
                "Then talvek R waits %d s in Ready with the device on the\n"
                "line not sending, and is stopped with SIGINT. CPU: user+system seconds of the process from\n"
                "wait4(), against its wall time from start to exit; memory: its peak resident set (ru_maxrss);\n"
                "sleeps/s: its voluntary context switches (ru_nvcsw) a second of wall time.\n\n",
        bps, as_kib(double(bytes)).c_str(), stream_files, line_seconds, device_storage_rate, burst_size,
        ready_seconds);
    std::fflush(stdout);

    std::vector<Row> rows;

    // talvek in the run's folder, its output in `name`.out and its errors
    // in `name`.err, measured until it ends or `run_limit` is over.
    auto run_talvek = [&](std::vector<std::string> args, const std::string& name, std::chrono::milliseconds run_limit,
                          std::optional<std::chrono::milliseconds> interrupt_after = std::nullopt) {
        Start start;
        start.args = { talvek };
        start.args.insert(start.args.end(), args.begin(), args.end());
        start.error_file = dir + "/" + name + ".err";
        start.output = ::open((dir + "/" + name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        start.dir = dir;
        auto started = Clock::now();
        pid_t pid = spawn(start);
        ::close(start.output);
        return wait_measured(pid, started, run_limit, interrupt_after);
    };

    // talvek R storing the stream the device sends in a new file `name`,
    // its characters handed to the pty `burst` at a time.
    auto backup_row = [&](const std::string& what, const std::string& name, size_t burst, std::optional<double> goal) {
        Device sender(device, dir, "sender",
            { "send", "--files", files, "--seed", "1995", "--stream-out", sent, "--burst", std::to_string(burst) });
        Row row { what, run_talvek({ "R", name, "/W1", "/P" + sender.tty() }, "talvek-r", limit), goal };
        auto report = sender.finish();
        auto stream = read_whole(sent);
        auto stored = read_whole(dir + "/" + name);
        row.checked = row.usage.exited_ok() && report["result"] == "ok" && stream && stream->size() == bytes
            && stored == stream;
        if (!row.checked)
            row.note = "the backup did not store the stream (device: " + report["result"] + ")";
        return row;
    };
    // cat reading the same stream from a tty.
    auto cat_row = [&](const std::string& what, size_t burst) {
        Device sender(device, dir, "cat-sender",
            { "send", "--files", files, "--seed", "1995", "--hang-up-at", std::to_string(bytes), "--burst",
                std::to_string(burst) });
        int tty = ::open(sender.tty().c_str(), O_RDWR | O_NOCTTY);
        if (tty < 0)
            fail(sender.tty() + ": " + std::strerror(errno));
        termios settings {};
        ::tcgetattr(tty, &settings);
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B19200);
        ::cfsetospeed(&settings, B19200);
        ::tcsetattr(tty, TCSANOW, &settings);
        Start start;
        start.args = { "cat" };
        start.input = tty;
        start.error_file = dir + "/cat.err";
        auto started = Clock::now();
        pid_t pid = spawn(start);
        ::close(tty);
        Row row { what, wait_measured(pid, started, limit) };
        auto report = sender.finish();
        row.checked = row.usage.finished && report["bytes_to_pc"] == std::to_string(bytes)
            && report["bytes_dropped"] == "0";
        if (!row.checked)
            row.note = "the device did not hand cat the whole stream (" + report["bytes_to_pc"] + " bytes)";
        return row;
    };

    rows.push_back(backup_row("talvek R, receiving", backup_name, 1, receive_goal_percent));

    // ---- talvek S: the device receives the backup ----
    {
        Device receiver(device, dir, "receiver",
            { "receive", "--storage-rate", std::to_string(device_storage_rate), "--store", restored });
        Row row { "talvek S, sending", run_talvek({ "S", backup_name, "/W1", "/P" + receiver.tty() }, "talvek-s", limit),
            send_goal_percent };
        auto report = receiver.finish();
        row.checked = row.usage.exited_ok() && report["result"] == "ok" && read_whole(restored) == read_whole(sent);
        if (!row.checked)
            row.note = "the device did not get the stream back (device: " + report["result"] + ")";
        else
            row.note = "device held the PC with XOFF " + report["xoff_sent"] + " times";
        rows.push_back(row);
    }

    rows.push_back(cat_row("cat, the same stream from a tty", 1));
    rows.push_back(backup_row(format("talvek R, %zu-byte bursts", burst_size), "BURSTS.YDR", burst_size, burst_goal_percent));
    rows.push_back(cat_row(format("cat, %zu-byte bursts", burst_size), burst_size));

    // ---- talvek R waiting in Ready ----
    {
        // The device is on the line and would send in an hour.
        Device idle(device, dir, "idle", { "send", "--files", files, "--start-delay", "3600000" });
        Row row { format("talvek R, %d s waiting in Ready", ready_seconds),
            run_talvek({ "R", "READY.YDR", "/W1", "/P" + idle.tty() }, "talvek-ready",
                std::chrono::seconds(ready_seconds + 30), std::chrono::seconds(ready_seconds)),
            ready_goal_percent };
        idle.finish();
        auto out = read_whole(dir + "/talvek-ready.out").value_or("");
        // Stopped with its totals and "中断" (stopped).
        row.checked = row.usage.exited_ok() && out.find("\xe4\xb8\xad\xe6\x96\xad") != std::string::npos;
        if (!row.checked)
            row.note = "talvek did not end as stopped";
        rows.push_back(row);
    }

    std::printf("%-34s %7s %7s %7s %9s %7s %8s %7s %8s  %s\n", "run", "wall s", "user s", "sys s", "% of core",
        "goal", "peak MiB", "goal", "sleeps/s", "");
    bool all_checked = true;
    for (const auto& row : rows) {
        const Usage& u = row.usage;
        std::string goal = row.goal_percent ? format("< %g", *row.goal_percent) : "-";
        std::string memory_goal = row.goal_percent ? format("< %g", memory_goal_mib) : "-";
        std::printf("%-34s %7.1f %7.3f %7.3f %9.3f %7s %8.2f %7s %8.0f  %s%s\n", row.what.c_str(), u.wall, u.user,
            u.system, u.percent(), goal.c_str(), u.peak_mib, memory_goal.c_str(),
            u.wall > 0 ? double(u.waits) / u.wall : 0.0, row.checked ? "" : "FAILED: ", row.note.c_str());
        all_checked = all_checked && row.checked;
    }
    const Row& receiving = rows[0];
    const Row& sending = rows[1];
    const Row& cat = rows[2];
    const Row& bursts = rows[3];
    const Row& cat_bursts = rows[4];
    const Row& ready = rows[5];
    auto ratio = [](const Row& row, const Row& base) { return base.usage.cpu() > 0 ? row.usage.cpu() / base.usage.cpu() : 0.0; };
    std::printf("\ntalvek against cat on the same stream: R %.1f times its CPU, S %.1f times (cat %.3f CPU s);\n"
                "in %zu-byte bursts R %.1f times (cat %.3f CPU s).\n",
        ratio(receiving, cat), ratio(sending, cat), cat.usage.cpu(), burst_size, ratio(bursts, cat_bursts),
        cat_bursts.usage.cpu());

    // Each goal beside the figure it is about.
    auto sleeps = [](const Row& row) { return row.usage.wall > 0 ? double(row.usage.waits) / row.usage.wall : 0.0; };
    auto verdict = [&](const Row& row, std::optional<double> cat_share, std::optional<double> wakeups) {
        bool met = row.checked && row.usage.percent() < *row.goal_percent && row.usage.peak_mib < memory_goal_mib
            && (!cat_share || ratio(row, cat) <= *cat_share) && (!wakeups || sleeps(row) <= *wakeups);
        return met ? Goal::met : Goal::missed;
    };
    summary_row(argc, argv, "3 host CPU: talvek R, " + as_kib(double(bytes)) + " at 19200 bps",
        format("%.3f %% of a core (%.2f x cat), %.1f MiB", receiving.usage.percent(), ratio(receiving, cat),
            receiving.usage.peak_mib),
        format("< %g %%, <= %g x cat, < %g MiB", receive_goal_percent, receive_goal_of_cat, memory_goal_mib),
        verdict(receiving, receive_goal_of_cat, std::nullopt));
    summary_row(argc, argv, "3 host CPU: talvek S, " + as_kib(double(bytes)) + " at 19200 bps",
        format("%.3f %% of a core (%.2f x cat), %.1f MiB", sending.usage.percent(), ratio(sending, cat),
            sending.usage.peak_mib),
        format("< %g %%, < %g x cat, < %g MiB", send_goal_percent, send_goal_of_cat, memory_goal_mib),
        verdict(sending, send_goal_of_cat, std::nullopt));
    summary_row(argc, argv, "3 host CPU: cat reading the stream from a tty",
        format("%.3f %% of a core, %.1f MiB", cat.usage.percent(), cat.usage.peak_mib), "", Goal::none);
    summary_row(argc, argv, format("3 host CPU: talvek R, %zu-byte bursts", burst_size),
        format("%.3f %% of a core (%.2f x cat on them), %.1f MiB", bursts.usage.percent(), ratio(bursts, cat_bursts),
            bursts.usage.peak_mib),
        format("< %g %%, < %g MiB", burst_goal_percent, memory_goal_mib), verdict(bursts, std::nullopt, std::nullopt));
    summary_row(argc, argv, format("3 host CPU: cat reading %zu-byte bursts", burst_size),
        format("%.3f %% of a core, %.1f MiB", cat_bursts.usage.percent(), cat_bursts.usage.peak_mib), "", Goal::none);
    summary_row(argc, argv, format("3 host CPU: talvek R, %d s in Ready", ready_seconds),
        format("%.4f %% of a core, %.1f sleeps/s, %.1f MiB", ready.usage.percent(), sleeps(ready), ready.usage.peak_mib),
        format("< %g %%, <= %g/s, < %g MiB", ready_goal_percent, ready_goal_wakeups, memory_goal_mib),
        verdict(ready, std::nullopt, ready_goal_wakeups));

    if (all_checked)
        std::filesystem::remove_all(dir);
    else
        std::printf("The runs' files are kept in %s.\n", dir.c_str());
    return all_checked ? 0 : 1;
}
