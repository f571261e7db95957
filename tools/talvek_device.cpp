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
#include "support/device_options.h"
#include "support/modem_lines.h"
#include "support/tty_cable.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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

void install_signal_handlers()
{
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
}

// One run of the device on a line, send or receive: the line, the time
// limit and the summary they share.
class DeviceRun {
public:
    DeviceRun(const DeviceOptions& given, bool sends)
        : options(given)
        , sending(sends)
        , device(given.line)
    {
        if (given.timeout)
            m_limit = Time(*given.timeout * double(picoseconds_per_second));
    }

    // Opens the line (a serial device with its lock, or the tool's own
    // pty) and prints its path first, where the PC's program finds it;
    // false when it cannot be had.
    bool open_line()
    {
        CharacterFormat format = device.format();
        std::string error;
        cable = options.tty ? TtyCable::open_tty(*options.tty, format, UucpLock::host_directory(), error)
                            : TtyCable::open_pty(format, error, !options.no_inotify);
        if (!cable) {
            note(error);
            return false;
        }
        cable->hand_over_in_bursts(options.burst);
        bool faults_need_line = !options.framing_errors.empty() || !options.breaks.empty()
            || (!options.parity_errors.empty() && options.line.parity != CharacterFormat::parity_none);
        if (faults_need_line && !cable->carries_line_errors()) {
            note("a pty carries no framing or parity errors and no break: give a serial device with --tty");
            return false;
        }
        std::printf("%s\n", cable->path().c_str());
        std::fflush(stdout);
        summary.value("mode", sending ? "send" : "receive");
        summary.value("line", cable->path());
        summary.value("bits_per_second", options.line.bits_per_second);
        return true;
    }

    // The device's function starts when the PC's program opens the line,
    // as a person would start it once the PC says Ready. False when the
    // run was stopped first.
    bool wait_for_pc()
    {
        if (!cable->is_pty())
            return true;
        note(std::string("waiting for the PC on ") + cable->path());
        if (cable->run([&] { return cable->far_end_opens() > 0; }, &g_signal, m_limit))
            return true;
        stopped();
        return false;
    }

    // Runs the line until `done`; false when a signal or the time limit
    // stopped it (and told why in the summary).
    bool run(const std::function<bool()>& done)
    {
        if (cable->run(done, &g_signal, m_limit))
            return true;
        stopped();
        return false;
    }

    // Whether a signal or the time limit ended the run; told once.
    bool stopped()
    {
        if (m_gave_up)
            return true;
        if (g_signal) {
            summary.problem(std::string("stopped by signal ") + strsignal(g_signal));
            m_gave_up = true;
        } else if (m_limit && cable->now() >= *m_limit) {
            summary.problem("gave up after " + std::to_string(int(*options.timeout)) + " s (--timeout)");
            m_gave_up = true;
        }
        return m_gave_up;
    }

    // What the line saw, after the device's own part of the summary.
    void summarize_line(bool hung_up)
    {
        summary.value("line_errors", device.line_errors());
        summary.value("line_span_us", size_t(device.line_span() / (picoseconds_per_second / 1'000'000)));
        summary.value("line_characters", device.line_characters());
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
    }

    // Prints the summary, writes the report: the exit status.
    int finish()
    {
        summary.print(stdout);
        if (options.report && !summary.write(*options.report)) {
            note(*options.report + ": cannot write");
            return 1;
        }
        return summary.ok() ? 0 : 1;
    }

    std::optional<Time> limit() const { return m_limit; }

    std::string mode_line() const
    {
        return std::string(sending ? "all-data send" : "all-data receive") + " at "
            + std::to_string(options.line.bits_per_second) + " bps on " + cable->path();
    }

    const DeviceOptions& options;
    const bool sending;
    SimulatedDevice device;
    std::unique_ptr<TtyCable> cable;
    Summary summary;

private:
    std::optional<Time> m_limit;
    bool m_gave_up = false;
};

// The stream the device plays: a file given, or a generated one; written
// out where asked. None (told) when it cannot be read or written.
std::optional<std::string> stream_to_send(const DeviceOptions& options)
{
    std::string stream;
    if (options.stream_file) {
        auto bytes = read_file(*options.stream_file);
        if (!bytes) {
            const char* reason = std::strerror(errno);
            note(*options.stream_file + ": " + reason);
            return std::nullopt;
        }
        stream = std::move(*bytes);
    } else {
        stream = join_stream(generate_stream_files(options.seed, options.sizes));
    }
    if (options.stream_out && !write_file(*options.stream_out, stream)) {
        note(*options.stream_out + ": cannot write");
        return std::nullopt;
    }
    return stream;
}

struct SendEnd {
    bool hung_up = false;      // the line was closed as --hang-up-at asked
    bool closed_early = false; // the PC closed it before the stream was sent
};

// The all-data send on the line, from the PC's open to its end.
SendEnd play_send(DeviceRun& run, const std::string& stream)
{
    const DeviceOptions& options = run.options;
    SimulatedDevice& device = run.device;
    TtyCable& cable = *run.cable;
    SendEnd ended;
    bool went_on = run.wait_for_pc();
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
    if (!went_on)
        return ended;
    cable.plug(device);
    // Each stop for an XOFF is told as it happens, so a PC that watches
    // can wait for it.
    bool waiting = false;
    auto tell_flow = [&] {
        if (device.waiting_for_xon() && !waiting)
            note("held by XOFF after " + plural(device.bytes_sent(), "byte", "bytes"));
        waiting = device.waiting_for_xon();
    };
    cable.run(
        [&] {
            tell_flow();
            return (device.send_finished() && cable.idle()) || !cable.far_end_open();
        },
        &g_signal, run.limit());
    if (!device.send_finished() || !cable.idle()) {
        if (!run.stopped())
            ended.closed_early = true;
    } else if (options.hang_up && device.bytes_sent() >= std::min(*options.hang_up, stream.size())) {
        // A pty that is closed throws away what its other side has not
        // read yet, where a serial port keeps what came over the wire: the
        // PC is given a moment to read the last bytes.
        cable.run([] { return false; }, &g_signal, cable.now() + milliseconds(250));
        cable.hang_up();
        ended.hung_up = true;
    } else if (cable.is_pty()) {
        // The PC's program reads on until its quiet wait is over; a pty
        // taken away before then would be a vanished device.
        run.run([&] { return !cable.far_end_open(); });
    } else {
        // XON and XOFF that come late are still counted.
        cable.run([] { return false; }, &g_signal, cable.now() + milliseconds(500));
    }
    return ended;
}

void summarize_send(DeviceRun& run, const std::string& stream, const SendEnd& ended)
{
    const DeviceOptions& options = run.options;
    const SimulatedDevice& device = run.device;
    Summary& summary = run.summary;
    size_t sent = device.bytes_sent();
    std::string played = stream.substr(0, sent);
    summary.line("stream: " + plural(end_bytes_in(stream), "file", "files") + ", " + plural(stream.size(), "byte", "bytes")
        + (options.stream_file ? " from " + *options.stream_file : " (seed " + std::to_string(options.seed) + ")"));
    summary.line("sent: " + plural(sent, "byte", "bytes") + ", " + plural(end_bytes_in(played), "file", "files")
        + " ended" + (ended.hung_up ? ", then the line was closed (--hang-up-at)" : ""));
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
    summary.value("hung_up", ended.hung_up ? 1 : 0);
    // Going quiet for good was asked for; the PC giving up then is no fault.
    bool silent_for_good = std::any_of(options.silences.begin(), options.silences.end(),
        [&](const auto& silence) { return !silence.second && silence.first <= sent; });
    if (ended.closed_early && !silent_for_good)
        summary.problem("the PC closed the line after " + plural(sent, "byte", "bytes") + " of "
            + std::to_string(stream.size()));
}

int run_send(const DeviceOptions& options)
{
    std::optional<std::string> stream = stream_to_send(options);
    if (!stream)
        return 2;
    DeviceRun run(options, true);
    if (!run.open_line())
        return 2;
    SendEnd ended = play_send(run, *stream);
    run.summary.line(run.mode_line());
    summarize_send(run, *stream, ended);
    run.summarize_line(ended.hung_up);
    return run.finish();
}

// The all-data receive on the line, from the PC's open until it closes
// the line or, with --idle (5 s on a serial device), the line has been
// quiet that long.
void play_receive(DeviceRun& run)
{
    const DeviceOptions& options = run.options;
    TtyCable& cable = *run.cable;
    bool went_on = run.wait_for_pc();
    run.device.start_receive(options.receive);
    // talvek's driver honours the device's XOFF while it sends: what it
    // wrote after that is not yet on the wire.
    cable.honour_peer_flow_control();
    if (!went_on)
        return;
    cable.plug(run.device);
    std::optional<double> idle = options.idle;
    if (!idle && !cable.is_pty())
        idle = 5.0;
    size_t seen = 0;
    Time last = cable.now();
    run.run([&] {
        if (!cable.far_end_open())
            return true;
        if (cable.bytes_from_pc() != seen) {
            seen = cable.bytes_from_pc();
            last = cable.now();
        }
        return idle && seen > 0 && cable.now() - last >= Time(*idle * double(picoseconds_per_second));
    });
    cable.run_out();
}

// What was stored, and the files asked for.
void summarize_receive(DeviceRun& run)
{
    const DeviceOptions& options = run.options;
    const SimulatedDevice& device = run.device;
    Summary& summary = run.summary;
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
    summary.value("bytes_received", run.cable->bytes_from_pc());
    summary.value("unfinished_bytes", device.unfinished_file().size());
    summary.value("lost_bytes", device.lost_bytes());
    summary.value("overrun_bytes", device.overrun_bytes());
    summary.value("xoff_sent", device.xoffs_sent());
    summary.value("xon_sent", device.xons_sent());
    summary.value("buffer_peak", device.buffer_peak());
    summary.value("most_after_xoff", run.cable->most_after_hold());
    if (device.stored_files().empty() && device.unfinished_file().empty() && device.problems().empty())
        summary.problem("nothing arrived");
    if (!device.unfinished_file().empty())
        summary.problem("the last " + plural(device.unfinished_file().size(), "byte", "bytes") + " ended no stream file");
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

int run_receive(const DeviceOptions& options)
{
    DeviceRun run(options, false);
    if (!run.open_line())
        return 2;
    play_receive(run);
    run.summary.line(run.mode_line());
    summarize_receive(run);
    run.summarize_line(false);
    return run.finish();
}

}

int main(int argc, char** argv)
{
    set_program_name("talvek_device");
    DeviceOptions options = parse_device_options(argc, argv);
    install_signal_handlers();
    switch (options.mode) {
    case DeviceOptions::Mode::lines:
        return watch_modem_lines(
            { *options.tty, UucpLock::host_directory(), options.rts, options.dtr, options.timeout }, &g_signal, stdout);
    case DeviceOptions::Mode::send:
        return run_send(options);
    case DeviceOptions::Mode::receive:
        break;
    }
    return run_receive(options);
}
