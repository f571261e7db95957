// What the host benchmarks share: the built programs run as children in
// real time, measured by wait4(), and the device simulator on a pty.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace host_bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why);
// The folder this program was started from (where the others are built).
std::string own_folder();
std::optional<std::string> read_whole(const std::string& path);
// A key=value file.
std::map<std::string, std::string> read_report(const std::string& path);

// What a child was given to run with: its standard input, output and error
// (the file descriptors are the parent's, closed there once it runs) and
// its working folder.
struct Start {
    std::vector<std::string> args;
    int input = -1;   // -1: /dev/null
    int output = -1;  // -1: /dev/null
    std::string error_file;
    std::string dir;
};
pid_t spawn(const Start& start);

struct Usage {
    bool finished = false; // false: killed at its limit
    int status = 0;
    double wall = 0;
    double user = 0;
    double system = 0;
    double peak_mib = 0;
    long waits = 0; // voluntary context switches: how often it slept

    double cpu() const { return user + system; }
    double percent() const { return wall > 0 ? 100.0 * cpu() / wall : 0; }
    bool exited_ok() const;
};

// Waits for `pid`, started at `started`, until `limit` after its start;
// killed there. Its resources as wait4 tells them. `interrupt_after`: sends
// SIGINT that long after its start.
Usage wait_measured(pid_t pid, Clock::time_point started, std::chrono::milliseconds limit,
    std::optional<std::chrono::milliseconds> interrupt_after = std::nullopt);

// The device simulator on a pty of its own.
class Device {
public:
    Device(const std::string& program, const std::string& dir, const std::string& name, std::vector<std::string> args);
    ~Device() { stop(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& tty() const { return m_tty; }
    // Waits for its end; its report and what it printed.
    std::map<std::string, std::string> finish(std::string* printed = nullptr);

private:
    void wait_for_end(std::chrono::seconds limit);
    void stop();

    std::string m_report;
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_tty;
};

}
