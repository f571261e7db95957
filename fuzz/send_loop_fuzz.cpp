// A backup file of any bytes fed to the send loop, with the port open as
// the run sequence opens it, toward a far end that takes every character
// and now and then holds the line with XOFF for a while.
//
// Input: six header bytes (verbose and the per-file wait; the queue size;
// how often and how long the far end holds the line, and whether it holds
// it from the start; a STOP press; a read that fails), then the file's
// bytes. Invariants: the loop ends, returns 0
// or -1, and what reached the far end is a prefix of the file's bytes plus
// at most the supplied end byte; an undisturbed run sends exactly those,
// or fails at the first byte that breaks the stream rule; the transmit
// queue never holds more than nine tenths of its size and one byte, and
// the progress bar never passes its 30th cell.
#include "comm/com.h"
#include "front/settings.h"
#include "fuzz_support.h"
#include "sim/virtual_pc.h"
#include "transfer/transfer.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr const char* backup_path = "A:\\BACKUP.YDR";
constexpr const char signature[] = "VORUN   HED";

// Takes every character from the PC; after every `hold_every` of them it
// holds the line with XOFF for `hold_for`, then lets it go with XON.
class HoldingPeer final : public SerialPeer {
public:
    HoldingPeer(unsigned hold_every, Time hold_for)
        : m_hold_every(hold_every)
        , m_hold_for(hold_for)
    {
    }
    void connected(SerialCable& cable) override { m_cable = &cable; }
    void frame_from_pc(const Frame& frame) override
    {
        received.push_back(char(frame.data));
        if (m_hold_every == 0 || received.size() % m_hold_every != 0)
            return;
        hold();
    }
    // XOFF now, XON after the hold time: a device busy with something else.
    void hold()
    {
        send(com_xoff);
        m_cable->scheduler().after(m_hold_for, [this] { send(com_xon); });
    }
    std::string received;

private:
    void send(uint8_t data)
    {
        Frame frame;
        frame.data = data;
        frame.format = m_cable->pc_format();
        m_cable->send_to_pc(frame);
    }
    SerialCable* m_cable = nullptr;
    unsigned m_hold_every;
    Time m_hold_for;
};

uint16_t queue_size_for(uint8_t choice)
{
    static const uint16_t sizes[] = { 32767, 7282, 1024, 33, 100, 4096 };
    return choice < 250 ? uint16_t(32 + choice * 4) : sizes[choice - 250];
}

// Where the stream rule first fails in `stream`, or npos.
size_t first_mismatch(const std::string& stream)
{
    int files_done = 0;
    size_t index = 0;
    for (size_t at = 0; at < stream.size(); ++at) {
        size_t prefix = files_done == 0 ? 11 : 8;
        if (index < prefix && stream[at] != signature[index++])
            return at;
        if (stream[at] == '\x1A') {
            ++files_done;
            index = 0;
        }
    }
    return std::string::npos;
}

std::string totals_text(size_t bytes, size_t files)
{
    // "%ldﾊﾞｲﾄ／%dﾌｧｲﾙ "
    return std::to_string(bytes) + "\xCA\xDE\xB2\xC4\x81\x5E" + std::to_string(files) + "\xCC\xA7\xB2\xD9 ";
}

// The numbers of a totals line "%ldﾊﾞｲﾄ／%dﾌｧｲﾙ ".
bool read_totals(const std::string& out, long& bytes, long& files)
{
    char unit[5] = {}, slash[3] = {}, files_unit[5] = {};
    char extra;
    return std::sscanf(out.c_str(), "%ld%4c%2c%ld%4c %c", &bytes, unit, slash, &files, files_unit, &extra) == 5
        && std::string(unit) == "\xCA\xDE\xB2\xC4" && std::string(slash) == "\x81\x5E"
        && std::string(files_unit) == "\xCC\xA7\xB2\xD9" && out.back() == ' ';
}

bool starts_with(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

void stop_key_handler() { stop_requested = 1; }

// The most the transmit queue held, seen at every interrupt.
uint16_t most_queued = 0;
void watched_isr()
{
    most_queued = std::max(most_queued, tx_queue.count);
    com_isr();
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

}

int send_loop_fuzz(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    uint8_t settings = input.byte();
    uint16_t loop_verbose = settings & 1;
    int16_t wait_seconds = int16_t((settings >> 1) % 9 + 1);
    uint16_t size_bytes = queue_size_for(input.byte());
    uint8_t hold_choice = input.byte();
    unsigned hold_every = hold_choice & 0x7F;
    bool busy_at_start = hold_choice & 0x80;
    Time hold_for = milliseconds(4 * int64_t(input.byte()));
    uint8_t stop_choice = input.byte();
    uint8_t fail_choice = input.byte();
    std::string file = input.rest();

    std::optional<Time> stop_at;
    // STOP within the first file's bytes and drain (a quarter millisecond
    // apart), or later among the pauses (80 ms apart).
    if (stop_choice != 0 && stop_choice < 128)
        stop_at = microseconds(250 * int64_t(stop_choice));
    else if (stop_choice >= 128)
        stop_at = milliseconds(80 * int64_t(stop_choice - 127));
    std::optional<size_t> read_fails_at;
    if (fail_choice != 0)
        read_fails_at = size_t(fail_choice - 1) * 4;

    std::string stream = file;
    if (!file.empty() && file.back() != '\x1A')
        stream += '\x1A';
    size_t end_bytes = 0;
    for (char c : stream)
        end_bytes += c == '\x1A';

    // Long enough for every byte at 19200 bps, every pause and every hold:
    // a run still going then has stopped moving.
    Pc98::Setup setup;
    Time holds = Time((hold_every ? stream.size() / hold_every : 0) + 2) * (hold_for + milliseconds(2));
    setup.time_limit = seconds(30) + Time(stream.size()) * milliseconds(2)
        + Time(end_bytes + 1) * seconds(wait_seconds + 1) + holds;
    VirtualPc pc(setup);
    HoldingPeer peer(hold_every, hold_for);
    pc.plug(peer);
    pc.disk().put(backup_path, file);
    if (read_fails_at)
        pc.disk().entry(backup_path).read_fails_at = *read_fails_at;

    RunScript script;
    if (stop_at)
        script.stop_presses.push_back(*stop_at);
    RunResult result = pc.run(
        [&]() -> int16_t {
            verbose = loop_verbose;
            file_wait_seconds = wait_seconds;
            queue_size = size_bytes;
            auto* rx_buffer = static_cast<uint8_t*>(memory_alloc(32));
            auto* tx_buffer = static_cast<uint8_t*>(memory_alloc(queue_size));
            ComConfig config { 8, 3, 0, 0, 1, 32, rx_buffer, queue_size, tx_buffer };
            fuzz_check(rx_buffer && tx_buffer && com_open(&config) == 0, "the port did not open");
            most_queued = 0;
            vector_set(vector_rs232c, watched_isr);
            backup_file = file_open(backup_path, "rb");
            fuzz_check(backup_file != nullptr, "the backup file did not open");
            if (busy_at_start) {
                peer.hold();
                wait_ms(1);
            }
            stop_requested = 0;
            InterruptHandler saved_stop = vector_get(vector_stop_key);
            vector_set(vector_stop_key, stop_key_handler);
            int16_t loop_result = send_backup();
            vector_set(vector_stop_key, saved_stop);
            file_close(backup_file);
            backup_file = nullptr;
            com_close();
            return loop_result;
        },
        script);

    fuzz_check(!result.stuck, "the send loop never ended");
    fuzz_check(result.exit_status == 0 || result.exit_status == -1,
        "the send loop returned " + std::to_string(result.exit_status));
    const std::string& sent = peer.received;
    uint16_t limit = uint16_t(int32_t(size_bytes) * 9 / 10);
    fuzz_check(most_queued <= limit + 1, "the transmit queue held " + std::to_string(most_queued) + " bytes");
    if (!loop_verbose)
        fuzz_check(occurrences(result.console, "\x81\xA1") <= 30, "the bar passed its 30th cell"); // "■"
    fuzz_check(starts_with(stream, sent), "the far end got bytes that are not a prefix of the file's");

    size_t mismatch = first_mismatch(stream);
    bool read_fails = read_fails_at && *read_fails_at <= file.size();
    if (read_fails) {
        // A failed read ends the file there, at the latest.
        std::string readable = file.substr(0, *read_fails_at);
        fuzz_check(starts_with(readable + '\x1A', sent), "bytes from beyond a failed read reached the far end");
    }
    if (mismatch != std::string::npos)
        fuzz_check(sent.size() <= mismatch, "the byte that breaks the stream rule was sent");
    if (result.exit_status == -1)
        fuzz_check(!result.out.empty() || !result.err.empty(), "a failed run without a message");
    if (read_fails)
        return 0;
    if (stop_at) {
        if (result.exit_status != 0)
            return 0;
        // Stopped: the totals count the file bytes that left the transmit
        // queue, and the stream files whose end byte was drained.
        long bytes = -1, files = -1;
        fuzz_check(read_totals(result.out, bytes, files), "a stopped run without its totals line: " + result.out);
        fuzz_check(bytes >= 0 && size_t(bytes) <= file.size(), "stopped run's byte total " + std::to_string(bytes));
        size_t ends_sent = 0;
        for (char c : sent)
            ends_sent += c == '\x1A';
        fuzz_check(size_t(files) == ends_sent || size_t(files) + 1 == ends_sent,
            "stopped run's file count " + std::to_string(files) + " with " + std::to_string(ends_sent)
                + " end bytes sent");
        return 0;
    }

    if (mismatch != std::string::npos) {
        fuzz_check(result.exit_status == -1, "a stream that breaks the rule was sent to its end");
        fuzz_check(result.out.find("*** Illegal data format.") != std::string::npos, "no format message");
        return 0;
    }
    fuzz_check(result.exit_status == 0, "a good stream failed: " + result.out + result.err);
    fuzz_check(sent == stream, "the far end did not get the whole stream");
    fuzz_check(result.out == totals_text(file.size(), end_bytes), "totals line: " + result.out);
    return 0;
}

TALVEK_FUZZ_ENTRY(send_loop_fuzz)
