// The two transfer loops: mode R (device to PC) and mode S (PC to device).
// Each reaches the line only through the driver's queue operations and
// returns 0 after a finished or stopped run (its totals line printed with no
// line end) or -1 after an error it has already reported.
#pragma once

#include "machine/services.h"

#include <cstdint>

// The open backup file: set by the run sequence, used by the loops between.
extern MachineFile* backup_file;

int16_t receive_backup();
int16_t send_backup();
