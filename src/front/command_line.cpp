#include "front/command_line.h"

#include "front/paths.h"
#include "front/usage.h"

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
    for (int16_t index = 2; index < argc; ++index) {
        const char* argument = argv[index];
        if (is_option(argument))
            read_option(argument, settings);
        else
            file_argument = argument;
    }

    make_backup_path(file_argument, mode, start_date, settings->path);
}
