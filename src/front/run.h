// One run, from the run settings to the exit status: buffers, port, the
// backup file, the STOP key handler, one transfer loop, the outcome.
#pragma once

#include "front/settings.h"

#include <cstdint>

// Returns the exit status: 0, 1 or 255. Ends the program itself (status
// 1) when the buffers cannot be had or the port refuses the settings.
int16_t perform_run(const RunSettings* settings);

// The STOP key handler (INT 06h).
void stop_key_isr();

// The break key handler (INT 23h) while the port is open: Ctrl-C stops a
// transfer as STOP does, instead of ending the program with the port open.
void break_key_isr();
