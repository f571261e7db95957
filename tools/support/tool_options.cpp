#include "support/tool_options.h"

#include "front/usage.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>

void print_tool_version(const char* tool)
{
    std::printf("%s (talvek %s)\n", tool, program_version);
}

void exit_bad_usage(const std::string& command, const std::string& why, int status)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", command.c_str(), why.c_str(), command.c_str());
    std::exit(status);
}

std::string refused_option(int argc, char** argv, int optopt_value, bool missing_value)
{
    // getopt_long has moved past the argument it refused. For an option it
    // knows, optopt is the option's value; for one it does not, 0.
    std::string argument = optind - 1 < argc && optind > 0 ? argv[optind - 1] : "";
    bool long_form = argument.rfind("--", 0) == 0;
    std::string name = long_form ? argument.substr(0, argument.find('=')) : std::string("-") + char(optopt_value);
    if (missing_value)
        return name + " needs a value";
    if (long_form && optopt_value != 0)
        return name + " takes no value";
    return "unknown option " + name;
}
