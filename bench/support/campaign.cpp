#include "bench/support/campaign.h"

#include "bench/support/line_watch.h"
#include "comm/com.h"
#include "sim/stream_generator.h"
#include "sim/virtual_pc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

const std::string backup_path = "A:\\CAMPAIGN.YDR";

// Texts of the run as they reach standard output (Shift-JIS, CR LF).
const std::string bytes_text = "\xCA\xDE\xB2\xC4";                   // ﾊﾞｲﾄ
const std::string slash_text = "\x81\x5E";                           // ／
const std::string files_text = "\xCC\xA7\xB2\xD9";                   // ﾌｧｲﾙ
const std::string finished_text = "\x8A\xAE\x97\xB9";                // 完了
const std::string stopped_text = "\x92\x86\x92\x66";                 // 中断
const std::string abnormal_text = "\x88\xD9\x8F\xED\x8F\x49\x97\xB9"; // 異常終了
const std::string illegal_text = "*** Illegal data format.\r\n";

// "受信：ＺAURUS to ＰC(%s)" and "送信：ＰC(%s) to ＺAURUS"
std::string receive_heading(const std::string& path)
{
    return "\x8E\xF3\x90\x4D\x81\x46\x82\x79\x41URUS to \x82\x6F\x43(" + path + ")\r\n";
}
std::string send_heading(const std::string& path)
{
    return "\x91\x97\x90\x4D\x81\x46\x82\x6F\x43(" + path + ") to \x82\x79\x41URUS\r\n";
}

std::string totals(size_t bytes, size_t files)
{
    return std::to_string(bytes) + bytes_text + slash_text + std::to_string(files) + files_text + " ";
}

// "(%.0f秒)\n"
std::string elapsed(long seconds)
{
    std::string text = "(";
    text += std::to_string(seconds);
    text += "\x95\x62)\r\n";
    return text;
}

// Random draws from the raw output of mt19937, whose sequence the standard
// fixes: a seed means the same case everywhere.
class Draw {
public:
    explicit Draw(uint32_t seed)
        : m_random(seed)
    {
    }
    uint32_t below(uint32_t n) { return uint32_t((uint64_t(m_random()) * n) >> 32); }
    bool chance(unsigned percent) { return below(100) < percent; }
    double unit() { return double(m_random()) / 4294967296.0; }
    Time time_between(Time low, Time high) { return high <= low ? low : low + Time(unit() * double(high - low)); }
    size_t log_between(size_t low, size_t high)
    {
        double value = std::exp(std::log(double(low)) + unit() * (std::log(double(high)) - std::log(double(low))));
        return std::clamp(size_t(std::llround(value)), low, high);
    }

private:
    std::mt19937 m_random;
};

Time character_time(uint32_t bps) { return seconds(10) / bps; }
Time quiet_wait(int file_wait_seconds) { return milliseconds(100) * 20 * file_wait_seconds; }

int receive_entries(uint16_t queue_size) { return queue_size / 2; }
int high_mark(int entries) { return entries / 2 + entries / 4; }

// The latency the receive queue absorbs even when the program takes
// nothing meanwhile (it sleeps 100 ms between the polls of its quiet wait):
// after the entry that crosses the high mark, the character already on its
// way, the one the device starts while the XOFF travels, and the latency.
unsigned stalled_margin(uint16_t queue_size)
{
    int entries = receive_entries(queue_size);
    return unsigned(std::max(0, entries - high_mark(entries) - 3));
}

Time longest_service(const ServiceCosts& costs)
{
    return std::max({ costs.console_call + 80 * costs.console_byte, costs.file_call, costs.port_access, costs.other,
        80 * costs.stream_byte });
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

size_t end_bytes(const std::string& bytes) { return size_t(std::count(bytes.begin(), bytes.end(), char(stream_file_end))); }

std::string seconds_text(Time time) { return std::to_string(double(time) / double(picoseconds_per_second)); }

// Reads "%ldﾊﾞｲﾄ／%dﾌｧｲﾙ " at the start of `text`.
bool read_totals(const std::string& text, size_t& bytes, size_t& files, size_t& length)
{
    auto number = [&text](size_t& at, size_t& value) {
        size_t start = at;
        value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + size_t(text[at++] - '0');
        return at > start;
    };
    size_t at = 0;
    if (!number(at, bytes) || text.compare(at, bytes_text.size() + slash_text.size(), bytes_text + slash_text) != 0)
        return false;
    at += bytes_text.size() + slash_text.size();
    if (!number(at, files) || text.compare(at, files_text.size() + 1, files_text + " ") != 0)
        return false;
    length = at + files_text.size() + 1;
    return true;
}

enum class Outcome { finished, stopped, either };

// Notes at the moment of a STOP press whether the program's handler is in
// place: a press before the transfer never counts.
class StopWatch {
public:
    StopWatch(VirtualPc& pc, const std::optional<Time>& stop)
        : m_stop(stop)
    {
        if (stop)
            pc.machine().scheduler().at(*stop, [this, &pc] {
                m_counted = pc.machine().vector(vector_stop_key) != Pc98::default_vector(vector_stop_key);
            });
    }
    // Whether the press (if any) came while the transfer ran: one after the
    // program's end was never seen, and one in its last moments may have
    // come after the loop, so either word is right.
    Outcome outcome(Time ended, Time slack) const
    {
        if (!m_stop || !m_counted || *m_stop > ended)
            return Outcome::finished;
        if (*m_stop < ended - slack)
            return Outcome::stopped;
        return Outcome::either;
    }

private:
    std::optional<Time> m_stop;
    bool m_counted = false;
};

class Checks {
public:
    Checks(const char* phase, std::vector<std::string>& failures)
        : m_phase(phase)
        , m_failures(failures)
    {
    }
    bool operator()(bool ok, const std::string& what)
    {
        if (!ok)
            m_failures.push_back(std::string(m_phase) + ": " + what);
        return ok;
    }

private:
    const char* m_phase;
    std::vector<std::string>& m_failures;
};

void check_run_left_nothing(Checks& check, VirtualPc& pc, const RunResult& result)
{
    Pc98& machine = pc.machine();
    check(!result.stuck, "the program waited with nothing left to happen");
    check(result.files_left_open == 0, "files left open");
    check(result.err.empty(), "standard error: " + result.err);
    check(machine.pic().mask() == machine.setup().pic_mask, "the 8259 mask is not restored");
    check(machine.system_port().port_c() == machine.setup().port_c, "port C is not restored");
    for (uint8_t vector : { vector_rs232c, vector_stop_key, vector_break })
        check(machine.vector(vector) == Pc98::default_vector(vector), "a vector is not restored");
    check(port_open == 0, "the port is left open");
}

std::vector<std::string> program_args(const CampaignCase& c, char mode)
{
    std::vector<std::string> args { std::string(1, mode), backup_path, "/S" + std::to_string(c.bps),
        "/T" + std::to_string(c.queue_size), "/W" + std::to_string(c.file_wait_seconds) };
    if (c.verbose)
        args.push_back("/D");
    return args;
}

// TALVEK R against the sending device; returns the backup file.
std::string backup_phase(const CampaignCase& c, const std::vector<std::string>& files, Pc98::Setup setup,
    CampaignRun& run)
{
    Checks check("R", run.failures);
    std::string full;
    size_t full_files = c.silence_after.value_or(files.size());
    for (size_t i = 0; i < full_files; ++i)
        full += files[i];
    Time slack = milliseconds(1) + 8 * longest_service(c.costs);

    VirtualPc pc(setup);
    SimulatedDevice sender(DeviceLine { .bits_per_second = c.bps });
    sender.start_send(files, c.sending);
    if (c.silence_after)
        sender.silence_at(full.size(), c.silence);
    LineWatch watch(sender);
    watch.keep_arrivals();
    pc.plug(watch);
    StopWatch stop_watch(pc, c.receive_stop);
    RunScript script { .args = program_args(c, 'R'), .keep_console = false };
    if (c.receive_stop)
        script.stop_presses.push_back(*c.receive_stop);
    RunResult result = pc.run_program(script);

    check_run_left_nothing(check, pc, result);
    check(result.exit_status == 0, "exit status " + std::to_string(result.exit_status));
    std::string backup = pc.disk().exists(backup_path) ? pc.disk().bytes(backup_path) : "";
    check(starts_with(full, backup), "the backup is not what the device sent (" + std::to_string(backup.size())
            + " bytes of " + std::to_string(full.size()) + ")");

    Outcome outcome = stop_watch.outcome(result.ended_at, slack);
    run.receive_stopped = outcome == Outcome::stopped;
    run.ended_by_silence = c.silence_after && outcome == Outcome::finished;
    run.pc_xoffs = watch.device().xoffs;
    if (outcome == Outcome::finished) {
        check(backup == full, "a finished backup lacks bytes");
        if (!full.empty() && watch.device_data_by(result.ended_at) >= full.size()) {
            Time last = watch.device_arrival(full.size() - 1);
            check(result.ended_at - last >= quiet_wait(c.file_wait_seconds),
                "the run ended " + seconds_text(result.ended_at - last) + " s after the last byte");
        }
    } else if (outcome == Outcome::stopped) {
        Time stop = *c.receive_stop;
        // What had arrived by the stop is in the backup, but for what the
        // receive queue and the 8251A still held.
        size_t arrived = watch.device_data_by(stop);
        check(backup.size() + size_t(receive_entries(c.queue_size)) + 1 >= arrived,
            "the backup lacks bytes that had arrived before the stop");
        Time allowed = milliseconds(110) + 20 * longest_service(c.costs);
        check(result.ended_at - stop <= allowed, "the run ended " + seconds_text(result.ended_at - stop)
                + " s after the stop");
    }

    long whole_seconds = long(result.ended_at / picoseconds_per_second);
    std::vector<std::string> expected;
    for (long shown : { whole_seconds, whole_seconds - 1 }) {
        std::string head = receive_heading(backup_path) + totals(backup.size(), end_bytes(backup));
        if (outcome != Outcome::stopped)
            expected.push_back(head + finished_text + elapsed(shown));
        if (outcome != Outcome::finished)
            expected.push_back(head + stopped_text + elapsed(shown));
    }
    check(std::find(expected.begin(), expected.end(), result.out) != expected.end(),
        "standard output is not what happened: " + result.out);
    return backup;
}

// TALVEK S of the backup to the receiving device.
void restore_phase(const CampaignCase& c, const std::string& backup, Pc98::Setup setup, CampaignRun& run)
{
    Checks check("S", run.failures);
    // The backup's stream files, and a last one cut short: the program
    // supplies its end byte, or finds it cut inside its prefix.
    std::vector<std::string> complete;
    size_t start = 0;
    for (size_t at = backup.find(char(stream_file_end)); at != std::string::npos;
         at = backup.find(char(stream_file_end), start)) {
        complete.push_back(backup.substr(start, at + 1 - start));
        start = at + 1;
    }
    std::string cut = backup.substr(start);
    bool illegal = !cut.empty() && cut.size() < stream_prefix_length(complete.size());
    std::vector<std::string> expected_files = complete;
    std::string expected_sent = backup;
    if (!cut.empty() && !illegal) {
        expected_files.push_back(cut + char(stream_file_end));
        expected_sent += char(stream_file_end);
    }
    Time slack = milliseconds(1) + 8 * longest_service(c.costs);
    Time character = character_time(c.bps);

    VirtualPc pc(setup);
    pc.disk().put(backup_path, backup);
    SimulatedDevice receiver(DeviceLine { .bits_per_second = c.bps });
    receiver.start_receive(c.receiving);
    LineWatch watch(receiver);
    pc.plug(watch);
    StopWatch stop_watch(pc, c.send_stop);
    RunScript script { .args = program_args(c, 'S'), .keep_console = false };
    if (c.send_stop)
        script.stop_presses.push_back(*c.send_stop);
    RunResult result = pc.run_program(script);
    // What the 8251A still held goes out, and the device stores it.
    pc.machine().scheduler().advance_to(pc.machine().now() + seconds(5));

    check_run_left_nothing(check, pc, result);
    const std::string& received = receiver.received();
    check(starts_with(expected_sent, received), "the device got other bytes than the backup's ("
            + std::to_string(received.size()) + " bytes of " + std::to_string(expected_sent.size()) + ")");
    check(receiver.lost_bytes() == 0 && receiver.overrun_bytes() == 0,
        "the device lost " + std::to_string(receiver.lost_bytes() + receiver.overrun_bytes()) + " bytes");
    check(receiver.problems().empty(), "the device found: " + (receiver.problems().empty() ? "" : receiver.problems()[0]));
    const auto& stored = receiver.stored_files();
    auto stored_are_first = [&](size_t count) {
        return stored.size() == count && count <= expected_files.size()
            && std::equal(stored.begin(), stored.end(), expected_files.begin());
    };

    long whole_seconds = long(result.ended_at / picoseconds_per_second);
    std::string heading = send_heading(backup_path);
    auto finished_as_expected = [&]() {
        if (illegal)
            return result.exit_status == 255 && result.out == heading + illegal_text + abnormal_text + "\r\n"
                && stored_are_first(complete.size());
        std::string head = heading + totals(backup.size(), expected_files.size()) + finished_text;
        return result.exit_status == 0 && stored == expected_files && receiver.unfinished_file().empty()
            && (result.out == head + elapsed(whole_seconds) || result.out == head + elapsed(whole_seconds - 1));
    };

    Outcome outcome = stop_watch.outcome(result.ended_at, slack);
    run.end_supplied = !cut.empty() && !illegal;
    run.cut_inside_prefix = illegal;
    run.device_xoffs = watch.pc().xoffs;
    run.send_stopped = outcome == Outcome::stopped;
    if (outcome == Outcome::finished || (outcome == Outcome::either && finished_as_expected())) {
        check(finished_as_expected(), std::string(illegal ? "a backup cut inside a prefix" : "a finished restore")
                + " did not end as it should: status " + std::to_string(result.exit_status) + ", "
                + std::to_string(stored.size()) + " of " + std::to_string(expected_files.size())
                + " files stored, output: " + result.out);
        return;
    }

    // Stopped: the totals say what went out, and the device has it.
    Time stop = *c.send_stop;
    size_t total = 0;
    size_t files_done = 0;
    size_t length = 0;
    std::string rest;
    bool readable = starts_with(result.out, heading)
        && read_totals(result.out.substr(heading.size()), total, files_done, length);
    if (readable)
        rest = result.out.substr(heading.size() + length);
    check(result.exit_status == 0, "exit status " + std::to_string(result.exit_status) + " after a stop");
    if (!check(readable && (rest == stopped_text + elapsed(whole_seconds) || rest == stopped_text + elapsed(whole_seconds - 1)),
            "standard output after a stop: " + result.out))
        return;
    check(stored_are_first(files_done) || stored_are_first(files_done + 1),
        "the totals count " + std::to_string(files_done) + " files, the device stored " + std::to_string(stored.size()));
    // The totals leave out what was still queued at the last look; the
    // device also gets what left the queue after it, until the port closed.
    size_t later = size_t((result.ended_at - stop + 10 * longest_service(c.costs)) / character) + 1;
    check(received.size() + 1 >= total && received.size() <= total + later,
        "the totals show " + std::to_string(total) + " bytes, the device got " + std::to_string(received.size()));
    Time allowed = seconds(c.file_wait_seconds) + milliseconds(110) + 20 * longest_service(c.costs);
    check(result.ended_at - stop <= allowed, "the run ended " + seconds_text(result.ended_at - stop) + " s after the stop");
}

}

CampaignCase make_campaign_case(uint32_t seed, const CampaignProfile& profile)
{
    Draw draw(seed);
    CampaignCase c;
    c.seed = seed;
    static const uint32_t speeds[] = { 300, 600, 1200, 2400, 4800, 9600, 19200 };
    c.bps = speeds[draw.below(7)];
    switch (draw.below(5)) {
    case 0: c.queue_size = uint16_t(32 + draw.below(33)); break;
    case 1: c.queue_size = uint16_t(draw.log_between(65, 1023)); break;
    case 2: c.queue_size = 1024; break;
    case 3: c.queue_size = uint16_t(draw.log_between(1025, 32767)); break;
    default: c.queue_size = draw.chance(50) ? 32 : 32767; break;
    }
    c.file_wait_seconds = draw.chance(70) ? int(1 + draw.below(3)) : int(1 + draw.below(9));
    c.verbose = draw.chance(50);

    // A slow console and disk: each call stays well under a character's
    // time, as the machine takes interrupts only between calls.
    Time character = character_time(c.bps);
    if (draw.chance(50)) {
        c.costs.console_call = draw.time_between(microseconds(5), character * 3 / 10);
        c.costs.console_byte = draw.time_between(microseconds(1), std::max(microseconds(1), character * 15 / 100 / 80));
        c.costs.file_call = draw.time_between(microseconds(5), character * 4 / 10);
    }

    size_t most = std::max<size_t>(profile.most_files, 7);
    uint32_t kind = draw.below(100);
    size_t count = kind < 50 ? 1 + draw.below(2) : kind < 85 ? 3 + draw.below(4) : 7 + draw.below(uint32_t(most - 6));
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t smallest = stream_prefix_length(i) + 1;
        c.file_sizes.push_back(draw.log_between(smallest, std::max(smallest, profile.largest_file)));
        total += c.file_sizes.back();
    }

    Time quiet = quiet_wait(c.file_wait_seconds);
    c.sending.start_delay = draw.time_between(0, seconds(3));
    c.sending.file_gap = draw.time_between(0, quiet - milliseconds(300));
    unsigned margin = stalled_margin(c.queue_size);
    c.sending.xoff_latency = draw.chance(50) ? margin : draw.below(margin + 1);
    if (count >= 2 && draw.chance(10)) {
        // The quiet wait begins once the program has taken the end byte: a
        // slow program may still have a full receive queue to work off. Its
        // polls last 100 ms and what their status line costs.
        Time per_byte = 4 * (c.costs.console_call + 20 * c.costs.console_byte) + c.costs.file_call + microseconds(100);
        Time backlog = Time(std::min<size_t>(total, size_t(receive_entries(c.queue_size)))) * per_byte;
        Time poll = c.costs.console_call + 12 * c.costs.console_byte + microseconds(10);
        Time longest_quiet = quiet + 20 * c.file_wait_seconds * poll;
        c.silence_after = 1 + draw.below(uint32_t(count - 1));
        c.silence = std::max<Time>(0, longest_quiet + backlog + milliseconds(300) - c.sending.file_gap)
            + draw.time_between(0, seconds(2));
    }
    Time receive_estimate = c.sending.start_delay + Time(total) * character * 3 / 2
        + Time(count - 1) * c.sending.file_gap + quiet + c.silence;
    if (draw.chance(30))
        c.receive_stop = draw.time_between(0, receive_estimate * 6 / 5);

    // The device's receive function: what it buffers and stores must fit
    // into the pause the program makes after each file (the end byte still
    // takes up to two characters to arrive after the PC's queue is empty).
    DeviceReceiveSettings& receiving = c.receiving;
    receiving.buffer_size = 16 + draw.below(241);
    receiving.xoff_level = receiving.buffer_size - 4 - draw.below(uint32_t(receiving.buffer_size / 4 + 1));
    receiving.xon_level = draw.below(uint32_t(receiving.xoff_level / 2 + 1));
    Time room = seconds(c.file_wait_seconds) - milliseconds(200) - 2 * character;
    uint32_t slowest_rate = uint32_t(Time(receiving.buffer_size) * picoseconds_per_second / room) + 1;
    receiving.storage_rate = std::max<uint32_t>(300 + draw.below(3701), slowest_rate);
    Time draining = Time(receiving.buffer_size) * picoseconds_per_second / receiving.storage_rate;
    receiving.store_pause = draw.time_between(0, room + milliseconds(100) - draining);
    Time per_byte = std::max(character, picoseconds_per_second / receiving.storage_rate);
    Time send_estimate = Time(total) * per_byte * 6 / 5 + Time(count) * seconds(c.file_wait_seconds);
    if (draw.chance(30))
        c.send_stop = draw.time_between(0, send_estimate * 11 / 10);
    return c;
}

std::string CampaignCase::describe() const
{
    auto us = [](Time time) { return std::to_string(time / microseconds(1)); };
    auto ms = [](Time time) { return std::to_string(time / milliseconds(1)); };
    std::string text = "seed " + std::to_string(seed) + ": " + std::to_string(bps) + " bps /T"
        + std::to_string(queue_size) + " /W" + std::to_string(file_wait_seconds) + (verbose ? " /D" : "") + ", files";
    for (size_t size : file_sizes) {
        text += ' ';
        text += std::to_string(size);
    }
    text += "; console " + us(costs.console_call) + " us + " + us(costs.console_byte) + " us/byte, disk "
        + us(costs.file_call) + " us; device start " + ms(sending.start_delay) + " ms, gap " + ms(sending.file_gap)
        + " ms, XOFF latency " + std::to_string(sending.xoff_latency);
    if (silence_after)
        text += ", quiet for " + ms(silence) + " ms after " + std::to_string(*silence_after) + " files";
    if (receive_stop)
        text += "; STOP in R at " + ms(*receive_stop) + " ms";
    text += "; device buffer " + std::to_string(receiving.buffer_size) + " (XOFF " + std::to_string(receiving.xoff_level)
        + ", XON " + std::to_string(receiving.xon_level) + "), " + std::to_string(receiving.storage_rate)
        + " bytes/s, pause " + ms(receiving.store_pause) + " ms";
    if (send_stop)
        text += "; STOP in S at " + ms(*send_stop) + " ms";
    return text;
}

CampaignRun run_campaign_case(const CampaignCase& c)
{
    CampaignRun run;
    Pc98::Setup setup;
    setup.costs = c.costs;
    auto files = generate_stream_files(c.seed, c.file_sizes);
    std::string backup = backup_phase(c, files, setup, run);
    restore_phase(c, backup, setup, run);
    return run;
}
