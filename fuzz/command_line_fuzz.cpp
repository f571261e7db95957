// The argument vector through parse_command_line on the virtual PC-9801.
//
// Input: one byte choosing the system's path rules and the date, then the
// arguments after the program's name, separated by NUL bytes. A small
// model of the argument grammar says how the parse must end; when it
// returns, the settings must be the model's and the path must keep the
// system's limits.
#include "front/command_line.h"
#include "front/settings.h"
#include "front/usage.h"
#include "fuzz_support.h"
#include "sim/virtual_pc.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Bounds the vector built from the input; what follows the 64th argument is dropped.
constexpr size_t max_arguments = 64;

// The low two bits choose the path rules, with 0 and 3 both leaving the defaults, and bit 2
// chooses the date. A choice of 6 gives the "/" rules and the date 2001-01-02.
Pc98::Setup setup_for(uint8_t choice)
{
    Pc98::Setup setup;
    switch (choice & 3) {
    case 1:
        setup.conventions.lead_byte = nullptr;
        break;
    case 2:
        setup.conventions.path_rules = PathRules { "/", '/', false, 0, 0, 0, 0 };
        setup.conventions.lead_byte = nullptr;
        break;
    default:
        break;
    }
    if (choice & 4)
        setup.date = MachineDate { 2001, 1, 2 };
    return setup;
}

// Standard output is a text stream: a line feed is written as CR LF.
std::string as_written(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Captures what show_usage prints on a default machine, once, and keeps it for later inputs. The
// text is already in its written form, so it does not go through as_written.
const std::string& usage_output()
{
    static const std::string text = [] {
        VirtualPc pc;
        return pc.run([] {
                     show_usage();
                     return int16_t(0);
                 })
            .out;
    }();
    return text;
}

// Changes ASCII letters only, whatever the locale; bytes of a double-byte character pass
// unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool is_option(const std::string& argument) { return !argument.empty() && (argument[0] == '-' || argument[0] == '/'); }
// Reading past the end gives NUL, so an empty first argument falls through to the missing command
// case.
char at(const std::string& text, size_t index) { return index < text.size() ? text[index] : '\0'; }

struct Expected {
    bool returns = false;
    int16_t status = 0;
    std::string out; // when it does not return; empty: a send-mode path without a name may end it
    bool missing_name_possible = false;
    char mode = 0;
    uint16_t speed_code = default_speed_code;
    int16_t file_wait_seconds = default_file_wait_seconds;
    uint16_t queue_size = default_queue_size;
    uint16_t verbose = 0;
    bool has_file = false;
};

// Leaves `returns` false, which marks a parse that must end the program with this status and
// output.
Expected ending(int16_t status, const std::string& out)
{
    Expected expected;
    expected.status = status;
    expected.out = out;
    return expected;
}

// Walks the arguments from left to right and stops at the first one that ends the program, so an
// earlier error hides a later "-?". A repeated option keeps its last value. For "R", "-S9600",
// "-T64" it expects mode R, speed code 7 and queue size 64.
Expected model(const std::vector<std::string>& args)
{
    if (args.empty())
        return ending(1, usage_output());
    const std::string& mode_argument = args[0];
    char mode = upper(at(mode_argument, 0));
    // Only the first character counts, so "receive" selects R as "r" does.
    if (mode != 'R' && mode != 'S') {
        if (is_option(mode_argument) && upper(at(mode_argument, 1)) == '?')
            return ending(0, usage_output());
        return ending(1, as_written("*** Missing command.\n"));
    }
    Expected expected;
    expected.mode = mode;
    for (size_t index = 1; index < args.size(); ++index) {
        const std::string& argument = args[index];
        if (!is_option(argument)) {
            expected.has_file = true;
            continue;
        }
        // The value is read as strtoll reads base 10: white space, a sign,
        // digits; out of range saturates, which every option rejects.
        const char* value = argument.size() > 2 ? argument.c_str() + 2 : "";
        // A missing value reads as 0, which S, W and T all reject. Reading stops at the first
        // character that is no digit, so "-W5x" is 5.
        long long number = std::strtoll(value, nullptr, 10);
        // For an argument that is only "-" or "/" this reads the string's terminating NUL, which
        // ends in the unknown parameter case.
        switch (upper(argument[1])) {
        case 'S': {
            static const long long speeds[] = { 300, 600, 1200, 2400, 4800, 9600, 19200 };
            uint16_t code = 0;
            // Codes run from 2 for 300 to 8 for 19200, which leaves 0 free to mean that no speed
            // matched.
            for (uint16_t i = 0; i < 7; ++i)
                if (speeds[i] == number)
                    code = uint16_t(i + 2);
            if (code == 0)
                return ending(1, as_written("*** Invalid parameter: " + argument));
            expected.speed_code = code;
            break;
        }
        case 'W':
            if (number < 1 || number > 9)
                return ending(1, as_written("*** Invalid parameter: " + argument));
            expected.file_wait_seconds = int16_t(number);
            break;
        case 'T':
            if (number < 32 || number > 32767)
                return ending(1, as_written("*** Invalid parameter: " + argument));
            expected.queue_size = uint16_t(number);
            break;
        // The value is ignored, so "-D0" also turns verbose on.
        case 'D':
            expected.verbose = 1;
            break;
        case '?':
            return ending(0, usage_output());
        default:
            return ending(1, as_written("*** Unknown parameter: " + argument));
        }
    }
    expected.returns = true;
    // Whether a file argument holds a name is split_path's business; in
    // send mode its absence ends the program here.
    expected.missing_name_possible = mode == 'S';
    return expected;
}

// A copy of the settings taken inside the run, the path as a string of its own, so that they can
// be compared after the run has ended.
struct Parsed {
    char mode;
    uint16_t speed_code;
    std::string path;
    uint16_t verbose;
    int16_t file_wait_seconds;
    uint16_t queue_size;
};

}

int command_line_fuzz(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    uint8_t choice = input.byte();
    std::vector<std::string> args;
    if (!input.empty()) {
        std::string rest = input.rest();
        size_t start = 0;
        // Two NULs in a row, or one at the end, give an empty argument. "R", NUL, "-W5" gives two
        // arguments, while an input of the choice byte alone gives none.
        for (;;) {
            size_t end = rest.find('\0', start);
            args.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos || args.size() == max_arguments)
                break;
            start = end + 1;
        }
    }

    Pc98::Setup setup = setup_for(choice);
    VirtualPc pc(setup);
    std::optional<Parsed> parsed;
    RunResult result = pc.run([&] {
        // The pointers lead into the strings of `args`, which must not change during the run. The
        // count passed on includes the program's name but not the closing null pointer.
        std::vector<const char*> argv { "TALVEK" };
        for (const auto& word : args)
            argv.push_back(word.c_str());
        argv.push_back(nullptr);
        read_start_date();
        RunSettings settings;
        parse_command_line(int16_t(args.size() + 1), argv.data(), &settings);
        // Reached only when parse_command_line returns, so an empty `parsed` afterwards means that
        // the program ended inside it.
        parsed = Parsed { settings.mode, settings.speed_code, settings.path, verbose, file_wait_seconds, queue_size };
        return int16_t(0);
    });
    fuzz_check(!result.stuck, "the parse never ended");

    Expected expected = model(args);
    const std::string missing_name = as_written("*** Missing filename.\n");
    if (!parsed) {
        if (expected.returns) {
            // In send mode the model cannot tell whether a path holds a name, so it allows this
            // one other ending, but only with the exact message and exit status 1.
            fuzz_check(expected.missing_name_possible && result.out == missing_name && result.exit_status == 1,
                "the parse ended where it should have returned: " + result.out);
            return 0;
        }
        fuzz_check(result.out == expected.out, "output: " + result.out + " expected: " + expected.out);
        fuzz_check(result.exit_status == expected.status, "exit status");
        return 0;
    }

    // From here on the parse has returned, so the model must agree and its settings can be
    // compared one by one.
    fuzz_check(expected.returns, "the parse returned where it should have ended with: " + expected.out);
    fuzz_check(result.out.empty(), "the parse wrote to standard output and returned");
    fuzz_check(parsed->mode == expected.mode, "mode");
    fuzz_check(parsed->speed_code == expected.speed_code, "speed code");
    fuzz_check(parsed->file_wait_seconds == expected.file_wait_seconds, "file wait seconds");
    fuzz_check(parsed->queue_size == expected.queue_size, "queue size");
    fuzz_check(parsed->verbose == expected.verbose, "verbose");

    const PathRules& rules = setup.conventions.path_rules;
    // A limit of 0 in the rules stands for the full path_capacity, as with the "/" rules of
    // setup_for.
    size_t limit = rules.path_limit == 0 ? path_capacity : rules.path_limit;
    fuzz_check(!parsed->path.empty(), "empty backup path");
    fuzz_check(parsed->path.size() <= limit, "backup path over the system's limit");
    // The exact path is checked only without a file argument. The name is then Z, the date as two
    // digits each of year, month and day, and the extension: 2001-01-02 gives Z010102.YDR.
    if (!expected.has_file) {
        std::string dated = (choice & 4) ? "Z010102.YDR" : "Z950917.YDR";
        fuzz_check(parsed->path == dated, "default path: " + parsed->path);
    }
    return 0;
}

TALVEK_FUZZ_ENTRY(command_line_fuzz)
