/*
 * Scans the argument vector from the start on each lookup and prints one table row per call.
 * summary_row finds its destination through flag_value every time and closes a file it opened, so
 * calls share no state.
 */
#include "bench/support/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

bool has_flag(int argc, char** argv, const char* flag)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0)
            return true;
    return false;
}

std::string flag_value(int argc, char** argv, const char* name, const std::string& fallback)
{
    // A name that stands last has no value after it, so the bound skips it and the fallback is
    // returned.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

void summary_row(int argc, char** argv, const std::string& benchmark, const std::string& measured,
    const std::string& goal, Goal met)
{
    const char* verdict = met == Goal::met ? "yes" : met == Goal::missed ? "NO" : "-";
    std::string path = flag_value(argc, argv, "--summary", "");
    std::FILE* out = path.empty() ? stdout : std::fopen(path.c_str(), "a");
    // A file that cannot be opened sends the row to stdout, prefix included.
    if (!out)
        out = stdout;
    std::fprintf(out, "%s%-46s | %-38s | %-22s | %s\n", out == stdout ? "summary: " : "", benchmark.c_str(),
        measured.c_str(), goal.c_str(), verdict);
    if (out != stdout)
        std::fclose(out);
}

double in_seconds(Time time) { return double(time) / double(picoseconds_per_second); }

std::string format(const char* text, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, text);
    // Cuts longer text to 511 characters and the terminating NUL.
    std::vsnprintf(buffer, sizeof buffer, text, args);
    va_end(args);
    return buffer;
}
