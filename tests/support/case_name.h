// A parameterized case's name for GoogleTest from the words that describe
// it: its letters and digits alone ("R 64 KiB 1 file | /T32" gives
// "R64KiB1fileT32").
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

inline std::string case_name_of(std::string_view description)
{
    std::string name;
    for (char ch : description)
        if (std::isalnum(uint8_t(ch)))
            name += ch;
    return name;
}
