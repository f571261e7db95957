// The settings of one run: the record handed from the command line to the
// run sequence, and the date read when the program starts. The globals the
// transfer loops read are declared with the loops; the front end sets them.
#pragma once

#include "machine/services.h"
#include "transfer/transfer.h"

#include <cstdint>

// Longest path the program keeps, on any system: a POSIX host's PATH_MAX
// less its NUL. The PC-9801's own rules stop at 80 characters.
constexpr uint16_t path_capacity = 4095;

// The date the default backup name is made from.
extern MachineDate start_date;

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
