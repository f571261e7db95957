#include "host/host_message.h"

#include <cstdio>

namespace {

const char* g_program_name = "talvek";

}

void set_program_name(const char* name) { g_program_name = name; }

const char* program_name() { return g_program_name; }

std::string program_message(std::string_view text)
{
    std::string message = g_program_name;
    message += ": ";
    message += text;
    return message;
}

void print_program_message(std::string_view text)
{
    std::string line = program_message(text);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}
