// The console status line and the reports that the two loops share.
// Japanese and half-width katakana texts are Shift-JIS bytes.
#pragma once

#include <cstdint>

// "ﾊﾞｲﾄ"
#define TEXT_BYTES "\xCA\xDE\xB2\xC4"
// "ﾌｧｲﾙ"
#define TEXT_FILES "\xCC\xA7\xB2\xD9"
// "／" (full-width solidus)
#define TEXT_SLASH "\x81\x5E"

// Blanks 70 columns and leaves the cursor at column 1, so that what follows
// starts at the beginning of the line.
void clear_status_line();

// Each of these clears the status line first.
void report_illegal_format();
void report_totals(int32_t bytes, int16_t files); // no line end: the run sequence completes it
void report_file_error(const char* what);         // on standard error, with the system's text
