// The virtual PC-9801 attached to the host: the real clock, the controlling
// terminal as its screen, the keyboard, signals as its STOP and Ctrl-C
// keys, the host's files as its disk, and a serial device (/Pdevice, by
// default /dev/ttyS0) at the far end of its RS-232C port.
#pragma once

// Runs the program on a machine attached to the host and returns the
// program's exit status. Every way out (the program's end, Ctrl-C before
// the port is open, a second termination signal) closes the backup file
// and puts the terminal and the line back as they were; a run ended by a
// signal then ends the process with that signal.
int run_on_host(int argc, char** argv);
