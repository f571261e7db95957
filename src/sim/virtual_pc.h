// The virtual PC-9801 as tests and the demo use it: the machine under the
// virtual clock, with a screen model, a scripted keyboard, a memory disk,
// captured standard streams, and whatever far end is plugged into its
// serial port. Runs the whole program in-process; an ending of the program
// comes back here.
#pragma once

#include "machine/pc98.h"
#include "sim/memory_disk.h"
#include "sim/screen.h"

#include <functional>
#include <string>
#include <vector>

class VirtualClock final : public Clock {
public:
    bool is_virtual() const override { return true; }
    Time now() override { return 0; }
    void wait(Time) override { }
};

struct RunScript {
    std::vector<std::string> args;          // after the program's name
    std::vector<std::pair<Time, uint16_t>> keys; // key codes typed, at machine times from the run's start
    std::vector<Time> stop_presses;         // STOP key moments, from the run's start
    std::vector<Time> break_presses;        // Ctrl-C moments
    bool stdout_redirected = false;         // standard output to a file, not the screen
    bool keep_console = true;               // every console write kept in RunResult::console
};

struct RunResult {
    int16_t exit_status = 0;
    bool stuck = false;        // the program waited with nothing left to happen
    bool broke_out = false;    // ended by the system's Ctrl-C handler
    std::string out;           // standard output, byte for byte
    std::string err;           // standard error, byte for byte
    std::string console;       // every console write, byte for byte (if the script keeps them)
    size_t files_left_open = 0; // files the program had not closed when it ended
    Time ended_at = 0;
};

class VirtualPc {
public:
    // `clock`: another clock than the virtual one (the benchmarks' host of
    // fixed speed); the VirtualPc does not own it.
    explicit VirtualPc(const Pc98::Setup& setup = {}, Clock* clock = nullptr);
    ~VirtualPc();

    Pc98& machine() { return m_machine; }
    MemoryDisk& disk() { return m_disk; }
    Screen& screen() { return m_screen; }

    // Plugs a far end into the serial port (the VirtualPc does not own it).
    void plug(SerialPeer& peer) { m_machine.attach_peer(&peer); }

    // Runs the program as "TALVEK args..." from its start-up state.
    RunResult run_program(const RunScript& script);

    // Runs any code on the machine, as the program would: `body` may call
    // the services; program_exit ends it. The script's keys and presses
    // are scheduled first; its args are ignored.
    RunResult run(const std::function<int16_t()>& body, const RunScript& script = {});

private:
    VirtualClock m_clock;
    Pc98 m_machine;
    MemoryDisk m_disk;
    Screen m_screen;
};
