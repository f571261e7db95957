// The command-line conventions that the tools share: getopt_long options,
// --help and --version, "--" ending the options, and a bad command line
// told in one line with a pointer to --help.
#pragma once

#include <string>

// "talvek_check (talvek 1.20)" on standard output.
void print_tool_version(const char* tool);

// Writes "<command>: <why>" and "Try '<command> --help'." to standard
// error and exits with `status`.
[[noreturn]] void exit_bad_usage(const std::string& command, const std::string& why, int status);

// The option getopt_long has just refused, in words: "unknown option --x",
// "--x needs a value", "--x takes no value".
std::string refused_option(int argc, char** argv, int optopt_value, bool missing_value);
