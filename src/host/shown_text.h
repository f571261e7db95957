// Text that another user controls (a process's name, a file's name in the
// shared lock folder, where a link leads) on its way to a person's
// terminal: its control characters are shown as octal escapes ("\033"), and
// a backslash as "\\", so that no such name can move the cursor, retitle
// or clear the terminal of whoever reads the message.
#pragma once

#include <string>
#include <string_view>

// Never fails; bytes from 0x20 to 0x7E and from 0x80 up are kept as they are.
std::string escape_controls(std::string_view text);
