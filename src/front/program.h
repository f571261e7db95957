// The program's start.
#pragma once

#include <cstdint>

// Reads the command line, performs the run and ends with its exit status.
int16_t talvek_main(int argc, char** argv);

// Puts every global of the program back to its start-up value, for a
// machine that runs the program more than once.
void program_startup_state();
