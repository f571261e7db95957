// The simulated device on a tty: the PDA in its all-data send or all-data
// receive function, in real time, on a new pty (whose path it prints first,
// for talvek's /P option) or on a given serial device; and a serial port's
// modem lines, live, for checking a cable.
//
//   talvek_device send [options]      plays a generated or given stream
//   talvek_device receive [options]   stores what arrives
//   talvek_device lines --tty PATH    shows CTS, DSR, CD and RI as they change
//
// It ends when the PC closes the pty (or, on a serial device, after the
// stream, or when the line has been quiet for --idle seconds), prints what
// it sent or stored, and exits 0, or 1 when something went wrong (2 for a
// bad command line or a line that cannot be opened).
#include "host/host_message.h"
#include "host/tty_restore.h"
#include "host/uucp_lock.h"
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "support/modem_lines.h"
#include "support/tool_options.h"
#include "support/tty_cable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

volatile int g_signal = 0;

void on_signal(int signal)
{
    g_signal = signal;
}

// A crash, or SIGQUIT, leaves no lock of a serial device behind and its
// settings as they were found; then the signal takes its course (the
// handler is reset as it runs).
void on_fatal(int signal)
{
    restore_ttys_now();
    uucp_locks_remove_now();
    ::raise(signal);
}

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

struct Options {
    enum class Mode { send, receive, lines } mode = Mode::send;
    std::optional<std::string> tty;
    DeviceLine line;
    std::optional<double> timeout;
    std::optional<std::string> report;

    uint32_t seed = 1;
    std::vector<size_t> sizes { 4096, 1024, 2048 };
    std::optional<std::string> stream_file;
    std::optional<std::string> stream_out;
    DeviceSendSettings send;
    bool ignore_xoff = false;
    std::vector<size_t> parity_errors;
    std::vector<size_t> framing_errors;
    std::vector<std::pair<size_t, Time>> breaks;
    std::vector<std::pair<size_t, std::optional<Time>>> silences;
    std::optional<size_t> cut;
    std::optional<size_t> hang_up;

    DeviceReceiveSettings receive;
    std::optional<double> idle;
    std::optional<std::string> store;
    std::optional<std::string> store_dir;

    bool no_inotify = false;
    size_t burst = 1;
    bool rts = true;
    bool dtr = true;
};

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

Options parse(int argc, char** argv)
{
    Options options;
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
        options.mode = Options::Mode::send;
        command = for_send;
    } else if (mode == "receive") {
        options.mode = Options::Mode::receive;
        command = for_receive;
    } else if (mode == "lines") {
        options.mode = Options::Mode::lines;
        command = for_lines;
    } else {
        bad_usage("the first argument is send, receive or lines, not " + mode);
    }
    g_command = "talvek_device " + mode;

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
    bool sizes_given = false;
    for (;;) {
        int index = -1;
        int id = getopt_long(count, args, ":h", long_options.data(), &index);
        if (id == -1)
            break;
        if (id == '?' || id == ':')
            bad_usage(refused_option(count, args, optopt, id == ':'));
        std::string name = index >= 0 ? std::string("--") + long_options[size_t(index)].name : "-h";
        std::string value = optarg ? optarg : "";
        switch (id) {
        case o_help:
            print_usage(command);
            std::exit(0);
        case o_version:
            print_tool_version("talvek_device");
            std::exit(0);
        case o_tty:
            options.tty = value;
            break;
        case o_speed:
            options.line.bits_per_second = uint32_t(number(name, value));
            break;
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
            break;
        }
        case o_timeout:
            options.timeout = seconds_value(name, value);
            break;
        case o_report:
            options.report = value;
            break;
        case o_seed:
            options.seed = uint32_t(number(name, value));
            break;
        case o_files: {
            std::stringstream list(value);
            std::string size;
            options.sizes.clear();
            while (std::getline(list, size, ','))
                options.sizes.push_back(number(name, size));
            sizes_given = true;
            break;
        }
        case o_stream:
            options.stream_file = value;
            break;
        case o_stream_out:
            options.stream_out = value;
            break;
        case o_start_delay:
            options.send.start_delay = milliseconds(int64_t(number(name, value)));
            break;
        case o_file_gap:
            options.send.file_gap = milliseconds(int64_t(number(name, value)));
            break;
        case o_xoff_latency:
            options.send.xoff_latency = unsigned(number(name, value));
            break;
        case o_ignore_xoff:
            options.ignore_xoff = true;
            break;
        case o_parity_error_at:
            options.parity_errors.push_back(number(name, value));
            break;
        case o_framing_error_at:
            options.framing_errors.push_back(number(name, value));
            break;
        case o_break_at: {
            auto [position, duration] = position_and_time(name, value);
            options.breaks.emplace_back(position, duration.value_or(milliseconds(20)));
            break;
        }
        case o_silence_at:
            options.silences.push_back(position_and_time(name, value));
            break;
        case o_cut_at:
            options.cut = number(name, value);
            break;
        case o_hang_up_at:
            options.hang_up = number(name, value);
            break;
        case o_buffer:
            options.receive.buffer_size = number(name, value);
            break;
        case o_xoff_level:
            options.receive.xoff_level = number(name, value);
            break;
        case o_xon_level:
            options.receive.xon_level = number(name, value);
            break;
        case o_storage_rate:
            options.receive.storage_rate = uint32_t(number(name, value));
            break;
        case o_store_pause:
            options.receive.store_pause = milliseconds(int64_t(number(name, value)));
            break;
        case o_no_flow_control:
            options.receive.flow_control = false;
            break;
        case o_idle:
            options.idle = seconds_value(name, value);
            break;
        case o_store:
            options.store = value;
            break;
        case o_store_dir:
            options.store_dir = value;
            break;
        case o_no_inotify:
            options.no_inotify = true;
            break;
        case o_burst:
            options.burst = number(name, value);
            if (options.burst == 0)
                bad_usage("--burst: at least 1");
            break;
        case o_rts:
            options.rts = on_or_off(name, value);
            break;
        case o_dtr:
            options.dtr = on_or_off(name, value);
            break;
        default:
            bad_usage("unknown option " + name);
        }
    }
    if (optind < count)
        bad_usage(std::string("no arguments besides options, not ") + args[optind]);

    if (options.mode == Options::Mode::lines) {
        if (!options.tty)
            bad_usage("say which serial device with --tty");
        return options;
    }
    if (options.line.bits_per_second == 0)
        bad_usage("--speed: 0 bps");
    if (options.receive.storage_rate == 0)
        bad_usage("--storage-rate: 0 bytes a second");
    if (options.receive.buffer_size == 0 || options.receive.xoff_level > options.receive.buffer_size
        || options.receive.xon_level >= options.receive.xoff_level)
        bad_usage("the receive levels need 0 <= xon-level < xoff-level <= buffer");
    if (options.stream_file && sizes_given)
        bad_usage("--stream and --files exclude each other");
    for (size_t index = 0; index < options.sizes.size(); ++index) {
        if (options.sizes[index] < stream_prefix_length(index) + 1)
            bad_usage("--files: stream file " + std::to_string(index + 1) + " needs at least "
                + std::to_string(stream_prefix_length(index) + 1) + " bytes");
    }
    return options;
}

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    return bool(out);
}

size_t end_bytes_in(const std::string& bytes)
{
    return size_t(std::count(bytes.begin(), bytes.end(), char(stream_file_end)));
}

// The summary: lines a person reads, and the same as key=value for a
// report file.
class Summary {
public:
    void line(const std::string& text) { m_lines.push_back(text); }
    void value(const std::string& key, const std::string& value) { m_values.emplace_back(key, value); }
    void value(const std::string& key, size_t value) { this->value(key, std::to_string(value)); }
    void problem(const std::string& text) { m_problems.push_back(text); }
    bool ok() const { return m_problems.empty(); }

    void print(FILE* out) const
    {
        for (const auto& text : m_lines)
            std::fprintf(out, "%s\n", text.c_str());
        for (const auto& text : m_problems)
            std::fprintf(out, "problem: %s\n", text.c_str());
        std::fprintf(out, "result: %s\n", ok() ? "ok" : "FAILED");
        std::fflush(out);
    }
    bool write(const std::string& path) const
    {
        std::string text;
        for (const auto& [key, value] : m_values)
            text += key + "=" + value + "\n";
        text += "problems=" + std::to_string(m_problems.size()) + "\n";
        text += std::string("result=") + (ok() ? "ok" : "failed") + "\n";
        return write_file(path, text);
    }

private:
    std::vector<std::string> m_lines;
    std::vector<std::pair<std::string, std::string>> m_values;
    std::vector<std::string> m_problems;
};

std::string plural(size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void note(const std::string& text)
{
    print_program_message(text);
}

}

int main(int argc, char** argv)
{
    set_program_name("talvek_device");
    Options options = parse(argc, argv);

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
    action.sa_handler = on_fatal;
    action.sa_flags = SA_RESETHAND;
    for (int signal : { SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (options.mode == Options::Mode::lines)
        return watch_modem_lines(
            { *options.tty, UucpLock::host_directory(), options.rts, options.dtr, options.timeout }, &g_signal, stdout);

    bool sending = options.mode == Options::Mode::send;

    std::string stream;
    if (sending) {
        if (options.stream_file) {
            auto bytes = read_file(*options.stream_file);
            if (!bytes) {
                const char* reason = std::strerror(errno);
                note(*options.stream_file + ": " + reason);
                return 2;
            }
            stream = std::move(*bytes);
        } else {
            stream = join_stream(generate_stream_files(options.seed, options.sizes));
        }
        if (options.stream_out && !write_file(*options.stream_out, stream)) {
            note(*options.stream_out + ": cannot write");
            return 2;
        }
    }

    SimulatedDevice device(options.line);
    CharacterFormat format = device.format();
    std::string error;
    // A serial device is taken with its lock; the pty is the tool's own.
    std::unique_ptr<TtyCable> cable = options.tty
        ? TtyCable::open_tty(*options.tty, format, UucpLock::host_directory(), error)
        : TtyCable::open_pty(format, error, !options.no_inotify);
    if (!cable) {
        note(error);
        return 2;
    }
    cable->hand_over_in_bursts(options.burst);
    bool faults_need_line = !options.framing_errors.empty() || !options.breaks.empty()
        || (!options.parity_errors.empty() && options.line.parity != CharacterFormat::parity_none);
    if (faults_need_line && !cable->carries_line_errors()) {
        note("a pty carries no framing or parity errors and no break: give a serial device with --tty");
        return 2;
    }

    // The first line: where the PC's program finds the device.
    std::printf("%s\n", cable->path().c_str());
    std::fflush(stdout);

    std::optional<Time> limit;
    if (options.timeout)
        limit = Time(*options.timeout * double(picoseconds_per_second));
    Summary summary;
    summary.value("mode", sending ? "send" : "receive");
    summary.value("line", cable->path());
    summary.value("bits_per_second", options.line.bits_per_second);

    bool gave_up = false;
    auto stopped = [&]() -> bool {
        if (gave_up)
            return true;
        gave_up = true;
        if (g_signal) {
            summary.problem(std::string("stopped by signal ") + strsignal(g_signal));
            return true;
        }
        if (limit && cable->now() >= *limit) {
            summary.problem("gave up after " + std::to_string(int(*options.timeout)) + " s (--timeout)");
            return true;
        }
        gave_up = false;
        return false;
    };

    // The device's function starts when the PC's program opens the line,
    // as a person would start it once the PC says Ready.
    bool went_on = true;
    if (cable->is_pty()) {
        note(std::string("waiting for the PC on ") + cable->path());
        went_on = cable->run([&] { return cable->far_end_opens() > 0; }, &g_signal, limit);
        if (!went_on)
            stopped();
    }

    if (sending) {
        for (size_t position : options.parity_errors)
            device.parity_error_at(position);
        for (size_t position : options.framing_errors)
            device.framing_error_at(position);
        for (auto [position, duration] : options.breaks)
            device.break_at(position, duration);
        for (auto [position, duration] : options.silences)
            device.silence_at(position, duration);
        std::optional<size_t> end = options.cut;
        if (options.hang_up)
            end = std::min(end.value_or(stream.size()), *options.hang_up);
        if (end)
            device.cut_at(*end);
        device.ignore_xoff(options.ignore_xoff);
        device.start_send(stream, options.send);
    } else {
        device.start_receive(options.receive);
        // talvek's driver honours the device's XOFF while it sends: what it
        // wrote after that is not yet on the wire.
        cable->honour_peer_flow_control();
    }

    bool hung_up = false;
    bool closed_early = false;
    if (went_on) {
        cable->plug(device);
        if (sending) {
            // Each stop for an XOFF is told as it happens, so a PC that
            // watches can wait for it.
            bool waiting = false;
            auto tell_flow = [&] {
                if (device.waiting_for_xon() && !waiting)
                    note("held by XOFF after " + plural(device.bytes_sent(), "byte", "bytes"));
                waiting = device.waiting_for_xon();
            };
            cable->run(
                [&] {
                    tell_flow();
                    return (device.send_finished() && cable->idle()) || !cable->far_end_open();
                },
                &g_signal, limit);
            if (!device.send_finished() || !cable->idle()) {
                if (!stopped())
                    closed_early = true;
            } else if (options.hang_up && device.bytes_sent() >= std::min(*options.hang_up, stream.size())) {
                // A pty that is closed throws away what its other side has
                // not read yet, where a serial port keeps what came over
                // the wire: the PC is given a moment to read the last bytes.
                cable->run([] { return false; }, &g_signal, cable->now() + milliseconds(250));
                cable->hang_up();
                hung_up = true;
            } else if (cable->is_pty()) {
                // The PC's program reads on until its quiet wait is over;
                // a pty taken away before then would be a vanished device.
                if (!cable->run([&] { return !cable->far_end_open(); }, &g_signal, limit))
                    stopped();
            } else {
                // XON and XOFF that come late are still counted.
                cable->run([] { return false; }, &g_signal, cable->now() + milliseconds(500));
            }
        } else {
            std::optional<double> idle = options.idle;
            if (!idle && !cable->is_pty())
                idle = 5.0;
            size_t seen = 0;
            Time last = cable->now();
            auto done = [&] {
                if (!cable->far_end_open())
                    return true;
                if (cable->bytes_from_pc() != seen) {
                    seen = cable->bytes_from_pc();
                    last = cable->now();
                }
                return idle && seen > 0 && cable->now() - last >= Time(*idle * double(picoseconds_per_second));
            };
            if (!cable->run(done, &g_signal, limit))
                stopped();
            cable->run_out();
        }
    }

    // ---- what happened ----
    std::string mode_line = std::string(sending ? "all-data send" : "all-data receive") + " at "
        + std::to_string(options.line.bits_per_second) + " bps on " + cable->path();
    summary.line(mode_line);
    if (sending) {
        size_t sent = device.bytes_sent();
        std::string played = stream.substr(0, sent);
        summary.line("stream: " + plural(end_bytes_in(stream), "file", "files") + ", "
            + plural(stream.size(), "byte", "bytes")
            + (options.stream_file ? " from " + *options.stream_file : " (seed " + std::to_string(options.seed) + ")"));
        summary.line("sent: " + plural(sent, "byte", "bytes") + ", " + plural(end_bytes_in(played), "file", "files")
            + " ended" + (hung_up ? ", then the line was closed (--hang-up-at)" : ""));
        summary.line("XOFF received: " + std::to_string(device.xoffs_received())
            + ", XON received: " + std::to_string(device.xons_received())
            + (device.held() ? "; held by an XOFF at the end" : ""));
        summary.value("stream_bytes", stream.size());
        summary.value("stream_files", end_bytes_in(stream));
        summary.value("bytes_sent", sent);
        summary.value("files_sent", end_bytes_in(played));
        summary.value("xoff_received", device.xoffs_received());
        summary.value("xon_received", device.xons_received());
        summary.value("held_at_end", device.held() ? 1 : 0);
        summary.value("hung_up", hung_up ? 1 : 0);
        // Going quiet for good was asked for; the PC giving up then is no fault.
        bool silent_for_good = std::any_of(options.silences.begin(), options.silences.end(),
            [&](const auto& silence) { return !silence.second && silence.first <= sent; });
        if (closed_early && !silent_for_good)
            summary.problem("the PC closed the line after " + plural(sent, "byte", "bytes") + " of "
                + std::to_string(stream.size()));
    } else {
        std::string stored;
        for (const auto& file : device.stored_files())
            stored += file;
        summary.line("stored: " + plural(device.stored_files().size(), "file", "files") + ", "
            + plural(stored.size(), "byte", "bytes"));
        summary.line("XOFF sent: " + std::to_string(device.xoffs_sent()) + ", XON sent: "
            + std::to_string(device.xons_sent()) + "; buffer peak " + std::to_string(device.buffer_peak()) + " of "
            + std::to_string(options.receive.buffer_size));
        summary.value("files_stored", device.stored_files().size());
        summary.value("bytes_stored", stored.size());
        summary.value("bytes_received", cable->bytes_from_pc());
        summary.value("unfinished_bytes", device.unfinished_file().size());
        summary.value("lost_bytes", device.lost_bytes());
        summary.value("overrun_bytes", device.overrun_bytes());
        summary.value("xoff_sent", device.xoffs_sent());
        summary.value("xon_sent", device.xons_sent());
        summary.value("buffer_peak", device.buffer_peak());
        if (device.stored_files().empty() && device.unfinished_file().empty() && device.problems().empty())
            summary.problem("nothing arrived");
        if (!device.unfinished_file().empty())
            summary.problem("the last " + plural(device.unfinished_file().size(), "byte", "bytes")
                + " ended no stream file");
        if (options.store && !write_file(*options.store, stored))
            summary.problem(*options.store + ": cannot write");
        if (options.store_dir) {
            ::mkdir(options.store_dir->c_str(), 0777);
            for (size_t index = 0; index < device.stored_files().size(); ++index) {
                char name[32];
                std::snprintf(name, sizeof name, "/file%02zu.bin", index + 1);
                if (!write_file(*options.store_dir + name, device.stored_files()[index]))
                    summary.problem(*options.store_dir + name + ": cannot write");
            }
        }
    }
    summary.value("line_errors", device.line_errors());
    for (const auto& text : device.problems())
        summary.problem(text);

    if (cable->is_pty()) {
        bool restored = cable->far_settings_restored();
        summary.line("the PC opened the line " + plural(cable->far_end_opens(), "time", "times") + " and closed it "
            + plural(cable->far_end_closes(), "time", "times") + "; its settings afterwards: "
            + (cable->far_end_closes() == 0 ? "not seen" : restored ? "as before" : "CHANGED"));
        summary.value("pc_opens", cable->far_end_opens());
        summary.value("pc_closes", cable->far_end_closes());
        summary.value("settings_restored", restored ? 1 : 0);
        if (cable->far_end_closes() > 0 && !restored)
            summary.problem("the PC left the line's settings changed");
    }
    summary.value("bytes_to_pc", cable->bytes_to_pc());
    summary.value("bytes_dropped", cable->bytes_dropped());
    // A receiving device's last XON may well come after the PC has gone.
    if (sending && cable->bytes_dropped() > 0 && !hung_up)
        summary.problem(plural(cable->bytes_dropped(), "byte", "bytes") + " sent while nobody had the line open");
    if (cable->conditions_not_carried() > 0)
        summary.problem(plural(cable->conditions_not_carried(), "line condition", "line conditions")
            + " that the tty could not carry");
    for (const auto& text : cable->warnings())
        summary.problem(text);

    summary.print(stdout);
    if (options.report && !summary.write(*options.report)) {
        note(*options.report + ": cannot write");
        return 1;
    }
    return summary.ok() ? 0 : 1;
}
