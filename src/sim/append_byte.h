// One more byte at the end of a string, without a call: the files and the
// device's records grow a byte at a time, and GCC keeps std::string's
// push_back out of line, where its test for room costs a call each time.
#pragma once

#include <string>

[[gnu::flatten]] inline void append_byte(std::string& bytes, char byte) { bytes.push_back(byte); }
