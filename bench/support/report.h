// What the benchmarks share for their output: a row of the summary table
// that `make bench` prints at its end, and the few figures' formats.
#pragma once

#include "machine/scheduler.h"

#include <string>

// Appends a row to the summary file named by "--summary FILE" among the
// program's arguments; without one, prints it as "summary: ...".
// `met` is printed as "yes", "NO" or, with no goal, "-".
enum class Goal { met, missed, none };
void summary_row(int argc, char** argv, const std::string& benchmark, const std::string& measured,
    const std::string& goal, Goal met);

// Whether "--flag" is among the arguments.
bool has_flag(int argc, char** argv, const char* flag);
// The value after "--name", or `fallback`.
std::string flag_value(int argc, char** argv, const char* name, const std::string& fallback);

double in_seconds(Time time);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
