// The printf conversions that the program's texts use, formatted without
// the C library's stream machinery: the status line is rewritten for every
// byte of a transfer, and vsnprintf costs more than all else it does.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats `format` into `out` (room for `size` bytes, no terminator
// written) as vsnprintf would. Understands the flags '-' and '0', a field
// width, the length 'l' and the conversions d, i, u, x, X, c, s and %%.
// Returns the length, or -1 when the format needs anything else or the text
// does not fit: then nothing of `arguments` is to be taken as used.
int format_common(char* out, size_t size, const char* format, va_list arguments);

// The same, with `format` worked out once into its literal runs and its
// conversions and kept for the calls after (found by its address, and
// taken only while its bytes are still those worked out), so that a call
// is the conversions and the copies. The formats kept belong to the
// calling thread.
int format_kept(char* out, size_t size, const char* format, va_list arguments);

// The short way of format_kept alone, without a call: a format kept
// already, one of the program's constant texts, whose conversions are
// counts in fields of up to eight places (as the status line's). -1 for
// anything else, and then `arguments` are to be taken from their start
// again (for format_kept).
int format_short(char* out, size_t size, const char* format, va_list arguments);
