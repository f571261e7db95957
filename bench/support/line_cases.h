// The cases of the line-use benchmark (backups of 64 KiB and 1 MiB in 1, 20
// and 200 stream files at 300, 9600 and 19200 bps, received and sent), and
// one whole run of such a case: the program on the virtual PC-9801 against
// the simulated device with its defaults, a LineWatch in the cable.
#pragma once

#include "bench/support/line_watch.h"
#include "sim/device.h"
#include "sim/virtual_pc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LineCase {
    char mode; // 'R': the device sends its backup; 'S': the program restores it
    size_t bytes;
    size_t files;
    uint32_t bps;

    std::string name() const; // "R 64 KiB 20 files 9600 bps"
};

// "64 KiB", "1 MiB".
std::string size_name(size_t bytes);
// How long `characters` take on the wire at `bps` with 10 bits each (start,
// 8 data bits, stop).
Time wire_time(size_t characters, uint32_t bps);

// Every case; `quick`: the 64 KiB ones only.
std::vector<LineCase> line_use_cases(bool quick = false);

class LineCaseRun {
public:
    // `clock`: see VirtualPc.
    explicit LineCaseRun(const LineCase&, const Pc98::Setup& setup = {}, Clock* clock = nullptr);
    LineCaseRun(const LineCaseRun&) = delete;
    LineCaseRun& operator=(const LineCaseRun&) = delete;

    // Runs "TALVEK mode path /Sbps" with `options` after them and STOP
    // pressed at `stops` (from the run's start); `keep_console`: the console
    // text in the result. Once per object.
    RunResult run(const std::vector<std::string>& options = {}, const std::vector<Time>& stops = {},
        bool keep_console = true);

    const LineCase line_case;
    const std::string path = "A:\\BENCH.YDR";
    const std::vector<std::string> files; // the stream files the device sends or should get back
    const std::string stream;             // the files joined: the backup
    const DeviceSendSettings send;
    const DeviceReceiveSettings receive;
    VirtualPc pc;
    SimulatedDevice device;
    LineWatch watch;
};
