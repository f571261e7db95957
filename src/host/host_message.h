// What a program of this project tells a person on standard error, in one
// form: "<program>: <text>", one line each. The program's name is set once
// by its main (talvek unless set), so shared code never writes a name of
// its own: it returns the text, and the edge that prints it names the
// program through these.
#pragma once

#include <string>
#include <string_view>

// The name of the program (a literal, or a string that outlives every
// message): "talvek", "talvek_device", "talvek_check".
void set_program_name(const char* name);
const char* program_name();

// "<program>: <text>", without a line end.
std::string program_message(std::string_view text);

// Writes program_message(text) and a line end to standard error.
void print_program_message(std::string_view text);
