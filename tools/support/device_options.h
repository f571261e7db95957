// talvek_device's command line: the command (send, receive or lines),
// the options each command takes, and the checks of their values. A bad
// command line is told in one line with a pointer to --help, and the
// program exits with status 2; --help and --version exit with 0.
#pragma once

#include "sim/device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct DeviceOptions {
    enum class Mode { send, receive, lines } mode = Mode::send;
    std::optional<std::string> tty;
    DeviceLine line;
    std::optional<double> timeout;
    std::optional<std::string> report;

    uint32_t seed = 1;
    std::vector<size_t> sizes { 4096, 1024, 2048 };
    std::optional<std::string> stream_file;
    std::optional<std::string> stream_out;
    DeviceSendSettings send;
    bool ignore_xoff = false;
    std::vector<size_t> parity_errors;
    std::vector<size_t> framing_errors;
    std::vector<std::pair<size_t, Time>> breaks;
    std::vector<std::pair<size_t, std::optional<Time>>> silences;
    std::optional<size_t> cut;
    std::optional<size_t> hang_up;

    DeviceReceiveSettings receive;
    std::optional<double> idle;
    std::optional<std::string> store;
    std::optional<std::string> store_dir;

    bool no_inotify = false;
    size_t burst = 1;
    bool rts = true;
    bool dtr = true;

    bool sizes_given = false; // --files was given
};


// Parses argv; returns only for a command line that holds.
DeviceOptions parse_device_options(int argc, char** argv);
