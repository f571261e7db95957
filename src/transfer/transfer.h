// The two transfer loops: mode R (device to PC) and mode S (PC to device).
// Each reaches the line only through the driver's queue operations and
// returns 0 after a finished or stopped run (its totals line printed with no
// line end) or -1 after an error it has already reported.
#pragma once

#include "machine/services.h"

#include <cstdint>

// The open backup file: set by the run sequence, used by the loops between.
extern MachineFile* backup_file;

// The settings the loops read, set by the front end before a run.
// /D: numeric progress display instead of the bar.
extern uint16_t verbose;
// /W: seconds of quiet line that end a stream file, 1 to 9.
extern int16_t file_wait_seconds;
// /T: bytes of the driver buffer that carries the stream, 32 to 32767.
extern uint16_t queue_size;
// Set to 1 by the STOP key handler at any moment; read afresh at each test.
extern volatile uint16_t stop_requested;

constexpr int16_t default_file_wait_seconds = 2;
constexpr uint16_t default_queue_size = 1024;

int16_t receive_backup();
int16_t send_backup();
