#include "support/device_options.h"

#include "sim/stream_generator.h"
#include "support/tool_options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <sstream>

namespace {

const char usage_head[] = R"(usage: talvek_device send|receive [options]
       talvek_device lines --tty PATH [options]
       talvek_device --help | --version
)";

const char usage_line[] = R"(
line (send and receive):
  --tty PATH             use this serial device (default: a new pty, whose
                         path is printed on the first line of the output)
  --speed BPS            line speed (default 19200)
  --format DPS           data bits, parity N/E/O, stop bits (default 8N1)
  --timeout SECONDS      give up after this long (default: no limit)
  --report FILE          write the summary as key=value lines as well
  --no-inotify           find the PC's opening the pty by polling alone, as
                         on a host without inotify
  --burst N              hand the device's characters to the tty N at a
                         time, as a USB adapter does (default 1)
)";

const char usage_send[] = R"(
send: the device's all-data send
  --seed N               seed of the generated stream (default 1)
  --files SIZE,SIZE,...  sizes of the generated stream files, end byte
                         included (default 4096,1024,2048)
  --stream FILE          play this file instead of a generated stream
  --stream-out FILE      write the stream played to FILE
  --start-delay MS       from the PC's opening the line to the first byte (100)
  --file-gap MS          pause after each end byte but the last (300)
  --xoff-latency N       characters still begun after an XOFF (2)
  --ignore-xoff          keep sending through XOFF
  --parity-error-at POS  send the byte at POS with a wrong parity bit
  --framing-error-at POS send the byte at POS with a low stop bit
  --break-at POS[:MS]    hold the line in break before the byte (20 ms)
  --silence-at POS[:MS]  go quiet before the byte, for MS or for good
  --cut-at POS           end the stream before the byte
  --hang-up-at POS       close the line before the byte and end
A position is a byte's index in the stream, from 0.
)";

const char usage_receive[] = R"(
receive: the device's all-data receive
  --buffer N             input buffer in bytes (128)
  --xoff-level N         XOFF once the buffer holds this many (96)
  --xon-level N          XON once it has drained to this many (32)
  --storage-rate N       bytes stored a second (1200)
  --store-pause MS       storing pause after each end byte (500)
  --no-flow-control      send no XOFF or XON
  --idle SECONDS         end after this long without a byte once one has
                         come (default: when the PC closes a pty; 5 s on a
                         serial device)
  --store FILE           write the stored stream files back to back
  --store-dir DIR        write each stored stream file as DIR/fileNN.bin
)";

const char usage_lines[] = R"(
lines: a serial port's CTS, DSR, CD and RI, shown as they change, until
Ctrl-C or --timeout
  --tty PATH             the serial device (required)
  --rts on|off           hold the port's RTS on (default) or off
  --dtr on|off           hold the port's DTR on (default) or off
  --timeout SECONDS      end after this long (default: no limit)
)";

const char usage_tail[] = R"(
  -h, --help             show the options of the command
      --version          show the version
  --                     ends the options
Exit status: 0 as a device would have it, 1 a problem was seen, 2 a bad
command line or a line that cannot be opened.
)";

std::string g_command = "talvek_device";

[[noreturn]] void bad_usage(const std::string& why)
{
    exit_bad_usage(g_command, why, 2);
}

uint64_t number(const std::string& option, const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12)
        bad_usage(option + ": not a number: " + text);
    return std::stoull(text);
}

double seconds_value(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value > 0))
        bad_usage(option + ": not a number of seconds: " + text);
    return value;
}

bool on_or_off(const std::string& option, const std::string& text)
{
    if (text != "on" && text != "off")
        bad_usage(option + ": say on or off, not " + text);
    return text == "on";
}

// POS or POS:MS
std::pair<size_t, std::optional<Time>> position_and_time(const std::string& option, const std::string& text)
{
    auto colon = text.find(':');
    size_t position = number(option, text.substr(0, colon));
    if (colon == std::string::npos)
        return { position, std::nullopt };
    return { position, milliseconds(int64_t(number(option, text.substr(colon + 1)))) };
}

enum OptionId {
    o_help = 'h',
    o_tty = 256, o_speed, o_format, o_timeout, o_report, o_version,
    o_seed, o_files, o_stream, o_stream_out, o_start_delay, o_file_gap, o_xoff_latency, o_ignore_xoff,
    o_parity_error_at, o_framing_error_at, o_break_at, o_silence_at, o_cut_at, o_hang_up_at,
    o_buffer, o_xoff_level, o_xon_level, o_storage_rate, o_store_pause, o_no_flow_control, o_idle, o_store,
    o_store_dir,
    o_rts, o_dtr, o_no_inotify, o_burst,
};

// Which commands take an option.
constexpr unsigned for_send = 1, for_receive = 2, for_lines = 4, for_all = 7;

struct OptionSpec {
    const char* name;
    int has_arg;
    int id;
    unsigned commands;
};

const OptionSpec option_specs[] = {
    { "help", no_argument, o_help, for_all },
    { "version", no_argument, o_version, for_all },
    { "tty", required_argument, o_tty, for_all },
    { "timeout", required_argument, o_timeout, for_all },
    { "speed", required_argument, o_speed, for_send | for_receive },
    { "format", required_argument, o_format, for_send | for_receive },
    { "report", required_argument, o_report, for_send | for_receive },
    { "no-inotify", no_argument, o_no_inotify, for_send | for_receive },
    { "burst", required_argument, o_burst, for_send | for_receive },
    { "seed", required_argument, o_seed, for_send },
    { "files", required_argument, o_files, for_send },
    { "stream", required_argument, o_stream, for_send },
    { "stream-out", required_argument, o_stream_out, for_send },
    { "start-delay", required_argument, o_start_delay, for_send },
    { "file-gap", required_argument, o_file_gap, for_send },
    { "xoff-latency", required_argument, o_xoff_latency, for_send },
    { "ignore-xoff", no_argument, o_ignore_xoff, for_send },
    { "parity-error-at", required_argument, o_parity_error_at, for_send },
    { "framing-error-at", required_argument, o_framing_error_at, for_send },
    { "break-at", required_argument, o_break_at, for_send },
    { "silence-at", required_argument, o_silence_at, for_send },
    { "cut-at", required_argument, o_cut_at, for_send },
    { "hang-up-at", required_argument, o_hang_up_at, for_send },
    { "buffer", required_argument, o_buffer, for_receive },
    { "xoff-level", required_argument, o_xoff_level, for_receive },
    { "xon-level", required_argument, o_xon_level, for_receive },
    { "storage-rate", required_argument, o_storage_rate, for_receive },
    { "store-pause", required_argument, o_store_pause, for_receive },
    { "no-flow-control", no_argument, o_no_flow_control, for_receive },
    { "idle", required_argument, o_idle, for_receive },
    { "store", required_argument, o_store, for_receive },
    { "store-dir", required_argument, o_store_dir, for_receive },
    { "rts", required_argument, o_rts, for_lines },
    { "dtr", required_argument, o_dtr, for_lines },
};

void print_usage(unsigned commands)
{
    std::fputs(usage_head, stdout);
    if (commands & (for_send | for_receive))
        std::fputs(usage_line, stdout);
    if (commands & for_send)
        std::fputs(usage_send, stdout);
    if (commands & for_receive)
        std::fputs(usage_receive, stdout);
    if (commands & for_lines)
        std::fputs(usage_lines, stdout);
    std::fputs(usage_tail, stdout);
}

// The line: send and receive, and --tty and --timeout for lines too.
bool take_line_option(int id, const std::string& name, const std::string& value, DeviceOptions& options)
{
    switch (id) {
    case o_tty:
        options.tty = value;
        return true;
    case o_speed:
        options.line.bits_per_second = uint32_t(number(name, value));
        return true;
    case o_format: {
        const std::string& format = value;
        if (format.size() != 3 || format[0] < '5' || format[0] > '8' || std::string("NEOneo").find(format[1]) == std::string::npos
            || (format[2] != '1' && format[2] != '2'))
            bad_usage("--format: say 8N1, 7E2 and the like, not " + format);
        options.line.data_bits = uint8_t(format[0] - '0');
        char parity = char(std::toupper(uint8_t(format[1])));
        options.line.parity = parity == 'N' ? CharacterFormat::parity_none
            : parity == 'E'                 ? CharacterFormat::parity_even
                                            : CharacterFormat::parity_odd;
        options.line.stop_half_bits = format[2] == '2' ? 4 : 2;
        return true;
    }
    case o_timeout:
        options.timeout = seconds_value(name, value);
        return true;
    case o_report:
        options.report = value;
        return true;
    case o_no_inotify:
        options.no_inotify = true;
        return true;
    case o_burst:
        options.burst = number(name, value);
        if (options.burst == 0)
            bad_usage("--burst: at least 1");
        return true;
    default:
        return false;
    }
}

// The device's all-data send.
bool take_send_option(int id, const std::string& name, const std::string& value, DeviceOptions& options)
{
    switch (id) {
    case o_seed:
        options.seed = uint32_t(number(name, value));
        return true;
    case o_files: {
        std::stringstream list(value);
        std::string size;
        options.sizes.clear();
        while (std::getline(list, size, ','))
            options.sizes.push_back(number(name, size));
        options.sizes_given = true;
        return true;
    }
    case o_stream:
        options.stream_file = value;
        return true;
    case o_stream_out:
        options.stream_out = value;
        return true;
    case o_start_delay:
        options.send.start_delay = milliseconds(int64_t(number(name, value)));
        return true;
    case o_file_gap:
        options.send.file_gap = milliseconds(int64_t(number(name, value)));
        return true;
    case o_xoff_latency:
        options.send.xoff_latency = unsigned(number(name, value));
        return true;
    case o_ignore_xoff:
        options.ignore_xoff = true;
        return true;
    case o_parity_error_at:
        options.parity_errors.push_back(number(name, value));
        return true;
    case o_framing_error_at:
        options.framing_errors.push_back(number(name, value));
        return true;
    case o_break_at: {
        auto [position, duration] = position_and_time(name, value);
        options.breaks.emplace_back(position, duration.value_or(milliseconds(20)));
        return true;
    }
    case o_silence_at:
        options.silences.push_back(position_and_time(name, value));
        return true;
    case o_cut_at:
        options.cut = number(name, value);
        return true;
    case o_hang_up_at:
        options.hang_up = number(name, value);
        return true;
    default:
        return false;
    }
}

// The device's all-data receive.
bool take_receive_option(int id, const std::string& name, const std::string& value, DeviceOptions& options)
{
    switch (id) {
    case o_buffer:
        options.receive.buffer_size = number(name, value);
        return true;
    case o_xoff_level:
        options.receive.xoff_level = number(name, value);
        return true;
    case o_xon_level:
        options.receive.xon_level = number(name, value);
        return true;
    case o_storage_rate:
        options.receive.storage_rate = uint32_t(number(name, value));
        return true;
    case o_store_pause:
        options.receive.store_pause = milliseconds(int64_t(number(name, value)));
        return true;
    case o_no_flow_control:
        options.receive.flow_control = false;
        return true;
    case o_idle:
        options.idle = seconds_value(name, value);
        return true;
    case o_store:
        options.store = value;
        return true;
    case o_store_dir:
        options.store_dir = value;
        return true;
    default:
        return false;
    }
}

// A port's own lines for `lines`.
bool take_lines_option(int id, const std::string& name, const std::string& value, DeviceOptions& options)
{
    switch (id) {
    case o_rts:
        options.rts = on_or_off(name, value);
        return true;
    case o_dtr:
        options.dtr = on_or_off(name, value);
        return true;
    default:
        return false;
    }
}

// The first argument: the command, or --help or --version for all of them.
unsigned parse_command(int argc, char** argv, DeviceOptions& options)
{
    if (argc < 2)
        bad_usage("say send, receive or lines");
    std::string mode = argv[1];
    if (mode == "--help" || mode == "-h") {
        print_usage(for_all);
        std::exit(0);
    }
    if (mode == "--version") {
        print_tool_version("talvek_device");
        std::exit(0);
    }
    unsigned command;
    if (mode == "send") {
        options.mode = DeviceOptions::Mode::send;
        command = for_send;
    } else if (mode == "receive") {
        options.mode = DeviceOptions::Mode::receive;
        command = for_receive;
    } else if (mode == "lines") {
        options.mode = DeviceOptions::Mode::lines;
        command = for_lines;
    } else {
        bad_usage("the first argument is send, receive or lines, not " + mode);
    }
    g_command = "talvek_device " + mode;
    return command;
}

// The options after the command: only those the command takes are known.
void parse_command_options(int argc, char** argv, unsigned command, DeviceOptions& options)
{
    std::vector<option> long_options;
    for (const OptionSpec& spec : option_specs) {
        if (spec.commands & command)
            long_options.push_back({ spec.name, spec.has_arg, nullptr, spec.id });
    }
    long_options.push_back({ nullptr, 0, nullptr, 0 });

    // The command is the argv[0] of its own options.
    int count = argc - 1;
    char** args = argv + 1;
    opterr = 0;
    optind = 1;
    for (;;) {
        int index = -1;
        int id = getopt_long(count, args, ":h", long_options.data(), &index);
        if (id == -1)
            break;
        if (id == '?' || id == ':')
            bad_usage(refused_option(count, args, optopt, id == ':'));
        std::string name = index >= 0 ? std::string("--") + long_options[size_t(index)].name : "-h";
        std::string value = optarg ? optarg : "";
        if (id == o_help) {
            print_usage(command);
            std::exit(0);
        }
        if (id == o_version) {
            print_tool_version("talvek_device");
            std::exit(0);
        }
        if (!take_line_option(id, name, value, options) && !take_send_option(id, name, value, options)
            && !take_receive_option(id, name, value, options) && !take_lines_option(id, name, value, options))
            bad_usage("unknown option " + name);
    }
    if (optind < count)
        bad_usage(std::string("no arguments besides options, not ") + args[optind]);
}

// The values together, for send and receive (each keeps the other's
// defaults, which hold).
void check_line_options(const DeviceOptions& options)
{
    if (options.line.bits_per_second == 0)
        bad_usage("--speed: 0 bps");
}

void check_receive_options(const DeviceOptions& options)
{
    if (options.receive.storage_rate == 0)
        bad_usage("--storage-rate: 0 bytes a second");
    if (options.receive.buffer_size == 0 || options.receive.xoff_level > options.receive.buffer_size
        || options.receive.xon_level >= options.receive.xoff_level)
        bad_usage("the receive levels need 0 <= xon-level < xoff-level <= buffer");
}

void check_send_options(const DeviceOptions& options)
{
    if (options.stream_file && options.sizes_given)
        bad_usage("--stream and --files exclude each other");
    for (size_t index = 0; index < options.sizes.size(); ++index) {
        if (options.sizes[index] < stream_prefix_length(index) + 1)
            bad_usage("--files: stream file " + std::to_string(index + 1) + " needs at least "
                + std::to_string(stream_prefix_length(index) + 1) + " bytes");
    }
}

}

DeviceOptions parse_device_options(int argc, char** argv)
{
    DeviceOptions options;
    unsigned command = parse_command(argc, argv, options);
    parse_command_options(argc, argv, command, options);
    if (options.mode == DeviceOptions::Mode::lines) {
        if (!options.tty)
            bad_usage("say which serial device with --tty");
        return options;
    }
    check_line_options(options);
    check_receive_options(options);
    check_send_options(options);
    return options;
}
