// The settings of one run: the process-wide globals that the transfer loops
// read, the record handed from the command line to the run sequence, and
// the date read when the program starts.
#pragma once

#include "machine/services.h"

#include <cstdint>

// Longest path the program keeps, on any system: a POSIX host's PATH_MAX
// less its NUL. The PC-9801's own rules stop at 80 characters.
constexpr uint16_t path_capacity = 4095;

// /D: numeric progress display instead of the bar.
extern uint16_t verbose;
// /W: seconds of quiet line that end a stream file, 1 to 9.
extern int16_t file_wait_seconds;
// /T: bytes of the driver buffer that carries the stream, 32 to 32767.
extern uint16_t queue_size;
// Set to 1 by the STOP key handler at any moment; read afresh at each test.
extern volatile uint16_t stop_requested;

// The date the default backup name is made from.
extern MachineDate start_date;

constexpr int16_t default_file_wait_seconds = 2;
constexpr uint16_t default_queue_size = 1024;
constexpr uint16_t default_speed_code = 8; // 19200 bps

struct RunSettings {
    char mode;                       // 'R' receive (device to PC) or 'S' send
    uint16_t speed_code;             // 2 = 300 ... 8 = 19200 bps
    char path[path_capacity + 1];    // the backup file
};

// Reads today's date into start_date; once, before the arguments.
void read_start_date();

// Puts the front end's globals back to their values at program start.
void front_startup_state();
