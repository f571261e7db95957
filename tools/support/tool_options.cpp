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
    // getopt_long has moved past the argument it refused.
    std::string argument = optind - 1 < argc && optind > 0 ? argv[optind - 1] : "";
    if (optopt_value != 0 && argument.rfind("--", 0) != 0)
        argument = std::string("-") + char(optopt_value);
    std::string name = argument.substr(0, argument.find('='));
    if (missing_value)
        return name + " needs a value";
    if (argument.find('=') != std::string::npos && argument.rfind("--", 0) == 0)
        return name + " takes no value";
    return "unknown option " + name;
}
