// Whole texts through the C library's converter, for the bytes a test
// expects in a character set.
#pragma once

#include <string>

// `text` from the set `from` to the set `to`; throws when the converter is
// missing or a character does not convert.
std::string convert_whole(const std::string& text, const char* to, const char* from);
