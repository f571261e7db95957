#include "sim/device.h"

#include "sim/stream_generator.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

constexpr uint8_t xon = 0x11;
constexpr uint8_t xoff = 0x13;

std::string describe(uint8_t byte)
{
    char text[16];
    if (byte >= 0x20 && byte < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", byte);
    else
        std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

}

SimulatedDevice::SimulatedDevice(const Line& line)
    : m_line(line)
{
    m_format.data_bits = line.data_bits;
    m_format.parity = line.parity;
    m_format.stop_half_bits = line.stop_half_bits;
    m_format.bit_time = (picoseconds_per_second + line.bits_per_second / 2) / line.bits_per_second;
    m_frame_time = m_format.frame_time();
}

void SimulatedDevice::start_send(std::vector<std::string> files, const SendSettings& settings)
{
    start_send(join_stream(files), settings);
}

void SimulatedDevice::start_send(std::string stream, const SendSettings& settings)
{
    m_function = Function::sending;
    m_send = settings;
    m_stream = std::move(stream);
    m_send_position = 0;
    note_send_end();
    note_next_fault();
    m_send_finished = false;
    m_started = false;
    if (m_cable) {
        m_started = true;
        schedule_send(scheduler().now() + m_send.start_delay);
    }
}

void SimulatedDevice::start_receive(const ReceiveSettings& settings)
{
    m_function = Function::receiving;
    m_receive = settings;
    m_drain_period = picoseconds_per_second / settings.storage_rate;
    note_flow_levels();
}

SimulatedDevice::SendFault& SimulatedDevice::fault_at(size_t position)
{
    SendFault& fault = m_faults[position];
    note_next_fault();
    return fault;
}

void SimulatedDevice::parity_error_at(size_t position) { fault_at(position).parity = true; }
void SimulatedDevice::framing_error_at(size_t position) { fault_at(position).framing = true; }
void SimulatedDevice::break_at(size_t position, Time duration) { fault_at(position).break_duration = duration; }

void SimulatedDevice::silence_at(size_t position, std::optional<Time> duration)
{
    SendFault& fault = fault_at(position);
    fault.silence = true;
    fault.silence_duration = duration;
}

void SimulatedDevice::cut_at(size_t position)
{
    m_cut = position;
    note_send_end();
}

void SimulatedDevice::note_send_end() { m_send_end = std::min(m_cut.value_or(m_stream.size()), m_stream.size()); }

// The first fault at or after the next byte to send, so that a byte
// without one needs no look at the faults.
void SimulatedDevice::note_next_fault()
{
    auto next = m_faults.lower_bound(m_send_position);
    m_next_fault = next == m_faults.end() ? SIZE_MAX : next->first;
}

void SimulatedDevice::connected(SerialCable& cable)
{
    m_cable = &cable;
    m_scheduler = &cable.scheduler();
    if (m_function == Function::sending && !m_started) {
        m_started = true;
        schedule_send(scheduler().now() + m_send.start_delay);
    }
}

void SimulatedDevice::frame_from_pc(const Frame& frame)
{
    bool readable = m_format_check.agrees(m_format, frame.format) && !frame.bad_stop
        && !(m_format.parity != CharacterFormat::parity_none && frame.bad_parity);
    if (!readable) [[unlikely]] {
        unreadable_frame();
        return;
    }
    m_received.push_back(char(frame.data));

    if (m_function == Function::receiving) {
        // A frame is taken when its last bit is done.
        note_line_use(frame.data, scheduler().now(), frame.format);
        take_from_pc(frame.data);
    } else if (m_function == Function::sending) {
        flow_from_pc(frame.data);
    }
}

// The rare paths of a character from the PC, out of line: a character of
// the stream saves no registers for them.
[[gnu::noinline]] void SimulatedDevice::unreadable_frame()
{
    if (m_line_errors++ == 0)
        problem("characters from the PC that could not be read (speed or format)");
}

[[gnu::noinline]] void SimulatedDevice::flow_from_pc(uint8_t byte)
{
    if (byte == xoff) {
        ++m_xoffs_received;
        if (!m_ignore_xoff && !m_held) {
            m_held = true;
            m_latency_left = m_send.xoff_latency;
        }
    } else if (byte == xon) {
        ++m_xons_received;
        m_held = false;
        if (m_waiting_for_xon) {
            m_waiting_for_xon = false;
            schedule_send(scheduler().now());
        }
    }
}

void SimulatedDevice::send_character(uint8_t byte)
{
    Frame frame;
    frame.data = byte;
    frame.format = m_format;
    m_cable->send_to_pc(frame);
}

// Out of line: a rare path, and inlined into the frame handlers it makes
// GCC 12 see a string copy read past its source under link-time
// optimisation.
[[gnu::noinline]] void SimulatedDevice::problem(std::string text)
{
    m_problems.push_back(std::move(text));
}

// ---- all-data send ----

void SimulatedDevice::schedule_send(Time when)
{
    scheduler().cancel(m_send_event);
    m_send_event = scheduler().at(when, [this] {
        m_send_event = {};
        send_next();
    });
}

// Inside a file each character goes as soon as the one before is done: the
// cable asks for it as that one arrives. A stream still under way (a send
// scheduled while its character was on the wire) goes on from there.
void SimulatedDevice::send_next()
{
    if (m_streaming)
        return;
    m_streaming = true;
    m_cable->stream_to_pc(*this);
}

Time SimulatedDevice::next_to_pc(Time start, Frame& frame)
{
    Time done = next_character(start, frame);
    if (done == no_character)
        m_streaming = false;
    return done;
}

// Inline in next_to_pc: it comes with every byte of the stream.
[[gnu::always_inline]] inline Time SimulatedDevice::next_character(Time start, Frame& frame)
{
    if (m_send_event.valid()) [[unlikely]]
        return no_character; // sent again from its own time
    if (m_send_position >= m_send_end) {
        m_send_finished = true;
        return no_character;
    }
    if (m_held && m_latency_left == 0) {
        m_waiting_for_xon = true;
        return no_character;
    }
    if (m_send_position == m_next_fault) [[unlikely]]
        return send_at_fault(start, frame);
    return send_byte(start, frame, false, false);
}

// Inline in next_character: it comes with every byte of the stream.
[[gnu::always_inline]] inline Time SimulatedDevice::send_byte(Time start, Frame& frame, bool bad_parity, bool bad_stop)
{
    uint8_t byte = uint8_t(m_stream[m_send_position]);
    frame.data = byte;
    frame.format = m_format;
    frame.bad_parity = bad_parity;
    frame.bad_stop = bad_stop;
    frame.lost_before = false;
    if (byte == stream_file_end && m_send_position + 1 < m_send_end) [[unlikely]] {
        send_before_gap(frame);
        return no_character;
    }
    Time done = start + m_frame_time;
    byte_sent(byte, done);
    return done;
}

// Out of line, so that a byte without a fault saves no registers for it.
[[gnu::noinline]] Time SimulatedDevice::send_at_fault(Time start, Frame& frame)
{
    SendFault fault = m_faults[m_send_position];
    if (fault.silence) {
        m_faults[m_send_position].silence = false;
        if (fault.silence_duration)
            schedule_send(scheduler().now() + *fault.silence_duration);
        return no_character;
    }
    if (fault.break_duration) {
        m_faults[m_send_position].break_duration.reset();
        Time begins = std::max(scheduler().now(), m_cable->to_pc_idle_at());
        m_cable->break_to_pc(*fault.break_duration);
        // The line idles high for a character before the next start bit.
        schedule_send(begins + *fault.break_duration + m_frame_time);
        return no_character;
    }
    return send_byte(start, frame, fault.parity, fault.framing);
}

// A file's end byte with a file after it: the next follows the gap.
[[gnu::noinline]] void SimulatedDevice::send_before_gap(const Frame& frame)
{
    Time done = m_cable->send_to_pc(frame);
    byte_sent(frame.data, done);
    schedule_send(done + m_send.file_gap);
}

void SimulatedDevice::byte_sent(uint8_t byte, Time done)
{
    m_last_byte_done = done;
    note_line_use(byte, done, m_format);
    if (++m_send_position > m_next_fault) [[unlikely]]
        note_next_fault();
    if (m_held && m_latency_left > 0)
        --m_latency_left;
}

// ---- all-data receive ----

// A character sent or taken in `format`, whose last bit is done at `done`.
void SimulatedDevice::note_line_use(uint8_t byte, Time done, const CharacterFormat& format)
{
    if (m_file_began < 0)
        m_file_began = done - format.frame_time();
    ++m_file_characters;
    if (byte != stream_file_end)
        return;
    m_line_span += done - m_file_began;
    m_line_characters += m_file_characters;
    m_file_began = -1;
    m_file_characters = 0;
}

void SimulatedDevice::take_from_pc(uint8_t byte)
{
    if (m_end_in_buffer || m_storing || m_buffered >= m_receive.buffer_size) [[unlikely]] {
        refuse_from_pc();
        return;
    }
    m_current.push_back(char(byte));
    m_buffer_peak = std::max(m_buffer_peak, ++m_buffered);
    if (byte == stream_file_end)
        m_end_in_buffer = true;
    if (flow_turns()) [[unlikely]] {
        turn_flow_then_drain();
        return;
    }
    schedule_drain();
}

// A byte the device cannot take.
[[gnu::noinline]] void SimulatedDevice::refuse_from_pc()
{
    // From an end byte's arrival until its file is stored the device does
    // not listen: a PC that sends on at once loses the next file's start.
    if (m_end_in_buffer || m_storing) {
        ++m_lost;
        m_lost_in_pause = true;
        return;
    }
    overrun();
}

[[gnu::noinline]] void SimulatedDevice::overrun()
{
    ++m_overrun;
    if (!m_current_damaged)
        problem("input buffer overrun in stream file " + std::to_string(m_files_seen + 1));
    m_current_damaged = true;
}

void SimulatedDevice::schedule_drain()
{
    if (!m_drain_pending && m_buffered != 0 && !m_storing)
        queue_drain();
}

[[gnu::noinline]] void SimulatedDevice::queue_drain()
{
    m_drain_pending = true;
    scheduler().after(m_drain_period, [this] { drain_one(); });
}

void SimulatedDevice::drain_one()
{
    size_t index = m_current.size() - m_buffered--;
    store_byte(index, uint8_t(m_current[index]));
    m_drain_pending = false;
    if (flow_turns()) [[unlikely]] {
        turn_flow_then_drain();
        return;
    }
    schedule_drain();
}

// The byte at `index` of the file under way, taken from the buffer.
void SimulatedDevice::store_byte(size_t index, uint8_t byte)
{
    if (index < stream_signature_length) [[unlikely]]
        check_prefix(index, byte);
    if (byte == stream_file_end) [[unlikely]]
        file_stored();
}

// A byte of the file's prefix against the signature, out of line as the
// rest of a file's start and end.
[[gnu::noinline]] void SimulatedDevice::check_prefix(size_t index, uint8_t byte)
{
    if (index < stream_prefix_length(m_files_seen) && byte != uint8_t(stream_signature[index])) {
        if (!m_current_damaged)
            problem("stream file " + std::to_string(m_files_seen + 1) + ": byte " + std::to_string(index + 1) + " is "
                + describe(byte) + ", not " + describe(uint8_t(stream_signature[index])));
        m_current_damaged = true;
    }
}

// Its end byte is stored: the file is whole.
[[gnu::noinline]] void SimulatedDevice::file_stored()
{
    if (!m_current_damaged)
        m_stored.push_back(m_current.take());
    m_current.clear();
    m_current_damaged = false;
    ++m_files_seen;
    m_end_in_buffer = false;
    m_storing = true;
    scheduler().after(m_receive.store_pause, [this] { end_store_pause(); });
}

void SimulatedDevice::end_store_pause()
{
    m_storing = false;
    if (m_lost_in_pause) {
        problem("bytes lost while stream file " + std::to_string(m_files_seen) + " was being stored");
        m_current_damaged = true;
    }
    m_lost_in_pause = false;
    schedule_drain();
}

// Whether the buffer's level calls for an XOFF or an XON now.
bool SimulatedDevice::flow_turns() const { return m_buffered >= m_xoff_from || m_buffered < m_xon_below; }

// The levels at which the flow turns next: XOFF while none is out, XON
// after one.
void SimulatedDevice::note_flow_levels()
{
    m_xoff_from = m_receive.flow_control && !m_xoff_sent ? m_receive.xoff_level : SIZE_MAX;
    m_xon_below = m_receive.flow_control && m_xoff_sent ? m_receive.xon_level + 1 : 0;
}

// Out of line, as it comes a few times a buffer: a byte taken or stored
// keeps no registers for the character it sends.
[[gnu::noinline]] void SimulatedDevice::turn_flow_then_drain()
{
    if (!m_xoff_sent) {
        send_character(xoff);
        m_xoff_sent = true;
        ++m_xoffs_sent;
    } else {
        send_character(xon);
        m_xoff_sent = false;
        ++m_xons_sent;
    }
    note_flow_levels();
    schedule_drain();
}
