// The virtual PC-9801 attached to the host: its clock, its standard
// streams, its files.
#pragma once

// Runs the program on a machine attached to the host and returns the
// program's exit status.
int run_on_host(int argc, char** argv);
