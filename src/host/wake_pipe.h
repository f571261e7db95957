// A pipe that wakes the clock's poll(): a signal handler or another thread
// writes a byte, the clock reads it. Both ends are nonblocking and
// close-on-exec.
#pragma once

// Fills `fds` (read end, write end). A host that has no pipe to give
// throws std::system_error with errno and `what` ("no pipe for signals"):
// the owner's constructor cannot go on without it.
void open_wake_pipe(int fds[2], const char* what);
