// The command line: TALVEK mode [file] [options].
#pragma once

#include "front/settings.h"

#include <cstdint>

// Fills `settings` from the arguments (argument 0 is the program's name)
// and sets verbose, file_wait_seconds and queue_size. Uses start_date for
// the default name. On the usage request, on no arguments and on every
// error it writes to standard output and ends the program.
void parse_command_line(int16_t argc, const char* const* argv, RunSettings* settings);
