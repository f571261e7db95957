// Descriptors 0, 1 and 2 that a caller left closed (`talvek R <&-`).
#pragma once

// Opens /dev/null on each of 0, 1 and 2 that is closed, so that a closed
// standard input reads as an ended one and nothing the program opens later
// is mistaken for a standard stream.
void open_missing_standard_descriptors();
