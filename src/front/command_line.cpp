#include "front/command_line.h"

#include "front/paths.h"
#include "front/usage.h"

#include <cstring>

namespace {

char upper_case(char byte)
{
    return (byte >= 'a' && byte <= 'z') ? char(byte - 'a' + 'A') : byte;
}

bool is_option(const char* argument)
{
    return argument[0] == '-' || argument[0] == '/';
}

bool is_white_space(char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// A signed decimal number: leading white space, one optional sign, digits
// up to the first non-digit; no digits read as 0. The magnitude stops
// growing far above every accepted value, so a huge number stays huge
// instead of wrapping into range.
int32_t read_number(const char* text)
{
    while (is_white_space(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    int32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value < 1000000)
            value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

[[noreturn]] void usage_and_exit(int16_t status)
{
    show_usage();
    program_exit(status);
}

// What an argument is. On the PC-9801 every argument that begins with "-"
// or "/" is an option. A host adds its own habits: "--" ends the options,
// "--help", "-h" and "--version", and an absolute path: "/" and another
// "/" later on (/tmp/x.YDR, //x.YDR), where "/P/" still names the serial
// device.
enum class ArgumentKind { option, file, end_of_options, help, version };

ArgumentKind kind_of(const char* argument)
{
    if (!is_option(argument))
        return ArgumentKind::file;
    if (!command_line_rules().unix_arguments)
        return ArgumentKind::option;
    if (std::strcmp(argument, "--") == 0)
        return ArgumentKind::end_of_options;
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
        return ArgumentKind::help;
    if (std::strcmp(argument, "--version") == 0)
        return ArgumentKind::version;
    bool device = upper_case(argument[1]) == 'P' && argument[2] == '/' && serial_device_usage() != nullptr;
    if (argument[0] == '/' && argument[1] != '\0' && std::strchr(argument + 1, '/') != nullptr && !device)
        return ArgumentKind::file;
    return ArgumentKind::option;
}

[[noreturn]] void version_and_exit()
{
    stdout_printf("%s %s\n", program_name, program_version);
    program_exit(0);
}

[[noreturn]] void invalid_parameter(const char* argument)
{
    stdout_printf("*** Invalid parameter: %s", argument);
    program_exit(1);
}

// The speed code for a line speed in bits per second; 0 for any other number.
uint16_t speed_code_for(int32_t bits_per_second)
{
    static const int32_t speeds[] = { 300, 600, 1200, 2400, 4800, 9600, 19200 };
    for (uint16_t index = 0; index < sizeof speeds / sizeof speeds[0]; ++index) {
        if (speeds[index] == bits_per_second)
            return uint16_t(index + 2);
    }
    return 0;
}

// One option after the mode argument; ends the program on a bad one.
void read_option(const char* argument, RunSettings* settings)
{
    // The value, where the option takes one, follows the letter directly.
    const char* value = argument + 2;
    switch (upper_case(argument[1])) {
    case 'S': {
        uint16_t code = speed_code_for(read_number(value));
        if (code == 0)
            invalid_parameter(argument);
        settings->speed_code = code;
        break;
    }
    case 'W': {
        int32_t seconds = read_number(value);
        if (seconds < 1 || seconds > 9)
            invalid_parameter(argument);
        file_wait_seconds = int16_t(seconds);
        break;
    }
    case 'T': {
        int32_t bytes = read_number(value);
        if (bytes < 32 || bytes > 32767)
            invalid_parameter(argument);
        queue_size = uint16_t(bytes);
        break;
    }
    case 'D':
        verbose = 1;
        break;
    case '?':
        usage_and_exit(0);
    case 'P':
        // The serial device, on a machine whose port is a host's device.
        if (serial_device_usage() != nullptr) {
            if (*value == '\0')
                invalid_parameter(argument);
            serial_device_choose(value);
            break;
        }
        [[fallthrough]];
    default:
        stdout_printf("*** Unknown parameter: %s", argument);
        program_exit(1);
    }
}

}

void parse_command_line(int16_t argc, const char* const* argv, RunSettings* settings)
{
    if (argc < 2)
        usage_and_exit(1);

    const char* mode_argument = argv[1];
    ArgumentKind mode_kind = kind_of(mode_argument);
    if (mode_kind == ArgumentKind::help)
        usage_and_exit(0);
    if (mode_kind == ArgumentKind::version)
        version_and_exit();
    char mode = upper_case(mode_argument[0]);
    if (mode != 'R' && mode != 'S') {
        if (is_option(mode_argument) && upper_case(mode_argument[1]) == '?')
            usage_and_exit(0);
        stdout_printf("*** Missing command.\n");
        program_exit(1);
    }
    settings->mode = mode;
    settings->speed_code = default_speed_code;

    const char* file_argument = nullptr;
    bool options_ended = false;
    for (int16_t index = 2; index < argc; ++index) {
        const char* argument = argv[index];
        switch (options_ended ? ArgumentKind::file : kind_of(argument)) {
        case ArgumentKind::option:
            read_option(argument, settings);
            break;
        case ArgumentKind::file:
            file_argument = argument;
            break;
        case ArgumentKind::end_of_options:
            options_ended = true;
            break;
        case ArgumentKind::help:
            usage_and_exit(0);
        case ArgumentKind::version:
            version_and_exit();
        }
    }

    make_backup_path(file_argument, mode, start_date, settings->path);

    // Sizes are 32-bit: a larger file is told about before the port opens.
    if (mode == 'S' && !file_size_fits(settings->path)) {
        stdout_printf("*** File too big (at most 2147483647 bytes): %s\n", settings->path);
        program_exit(1);
    }
}
