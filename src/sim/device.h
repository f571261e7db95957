// The PDA at the far end of the cable, in its all-data send or all-data
// receive function. Its timing comes from the cable's scheduler alone, so
// the same model runs in-process on the virtual clock and on a pty in real
// time.
//
// Send: plays the stream files at the line speed with a gap after each
// end byte, and stops within a set number of characters after an XOFF until
// an XON. Receive: a small input buffer drained at a storage rate, XOFF
// while it is nearly full and XON once it has room, a storing pause after
// each end byte during which arriving bytes are lost, and a check of each
// stream file's prefix and end byte before it is stored.
#pragma once

#include "machine/scheduler.h"
#include "machine/serial_line.h"
#include "sim/byte_record.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct DeviceLine {
    uint32_t bits_per_second = 19200; // another speed than the PC's is a wrong-speed fault
    uint8_t data_bits = 8;
    uint8_t parity = CharacterFormat::parity_none;
    uint8_t stop_half_bits = 2;
};

struct DeviceSendSettings {
    Time start_delay = milliseconds(100); // from the start (or plugging in) to the first byte
    Time file_gap = milliseconds(300);    // after each end byte but the last
    unsigned xoff_latency = 2;            // characters still begun after an XOFF has arrived
};

struct DeviceReceiveSettings {
    size_t buffer_size = 128;
    size_t xoff_level = 96;              // XOFF once the buffer holds this many bytes
    size_t xon_level = 32;               // XON once it has drained to this many
    uint32_t storage_rate = 1200;        // bytes a second: slower than 19200 bps brings them
    Time store_pause = milliseconds(500); // after an end byte is taken
    bool flow_control = true;
};

class SimulatedDevice final : public SerialPeer, private StreamToPc {
public:
    using Line = DeviceLine;
    using SendSettings = DeviceSendSettings;
    using ReceiveSettings = DeviceReceiveSettings;

    explicit SimulatedDevice(const Line& line = {});

    // All-data send of these stream files, once the device is plugged in.
    void start_send(std::vector<std::string> files, const SendSettings& settings = {});
    void start_send(std::string stream, const SendSettings& settings = {});
    // All-data receive.
    void start_receive(const ReceiveSettings& settings = {});

    // Faults of the send function, at a byte's position in the stream. (A
    // wrong speed is a Line of another speed. An overrun at the PC's USART
    // is the PC's own doing, a late read: one character at a time on the
    // line cannot cause it.)
    void parity_error_at(size_t position);  // seen by the PC only with parity enabled
    void framing_error_at(size_t position); // the byte's stop bit is low
    void break_at(size_t position, Time duration = milliseconds(20)); // before the byte
    // The line goes quiet before the byte: for `duration`, or for good.
    void silence_at(size_t position, std::optional<Time> duration = std::nullopt);
    // The stream ends before the byte (inside a prefix, say).
    void cut_at(size_t position);
    void ignore_xoff(bool ignore = true) { m_ignore_xoff = ignore; }

    // SerialPeer.
    void connected(SerialCable& cable) override;
    void frame_from_pc(const Frame& frame) override;

    CharacterFormat format() const { return m_format; }

    // Send side.
    size_t bytes_sent() const { return m_send_position; }
    bool send_finished() const { return m_send_finished; }
    Time last_byte_done_at() const { return m_last_byte_done; } // its last bit at the PC
    bool held() const { return m_held; }
    // Held, and the characters begun after the XOFF are out: nothing more
    // goes until an XON.
    bool waiting_for_xon() const { return m_waiting_for_xon; }
    unsigned xoffs_received() const { return m_xoffs_received; }
    unsigned xons_received() const { return m_xons_received; }

    // Receive side: the stream files stored (each with its end byte; a file
    // that failed the check or lost bytes is not stored), and the bytes of
    // the one under way.
    const std::vector<std::string>& stored_files() const { return m_stored; }
    std::string unfinished_file() const { return m_current.text().substr(0, m_current.size() - m_buffered); }
    size_t lost_bytes() const { return m_lost; }       // arrived while a file was being stored
    size_t overrun_bytes() const { return m_overrun; } // arrived with the buffer full
    unsigned xoffs_sent() const { return m_xoffs_sent; }
    unsigned xons_sent() const { return m_xons_sent; }
    size_t buffer_peak() const { return m_buffer_peak; }

    // Both: how the line was used by the stream's sender (the device in a
    // send, the PC in a receive): the time from each stream file's first
    // character's start bit to its end byte's last bit, summed over the
    // files that ended, and the characters in them. The pauses between
    // files are left out; at the line's floor the time is the characters
    // times a frame.
    Time line_span() const { return m_line_span; }
    size_t line_characters() const { return m_line_characters; }

    // Both: every byte the device read from the line, in order (XON and
    // XOFF included), characters it could not read, and every fault it
    // noticed, in words.
    const std::string& received() const { return m_received.text(); }
    size_t line_errors() const { return m_line_errors; }
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    enum class Function { idle, sending, receiving };

    struct SendFault {
        bool parity = false;
        bool framing = false;
        std::optional<Time> break_duration;
        bool silence = false;
        std::optional<Time> silence_duration;
    };

    Scheduler& scheduler() { return *m_scheduler; }
    SendFault& fault_at(size_t position);
    void note_send_end();
    void note_next_fault();
    void send_character(uint8_t byte);
    void problem(std::string text);

    // Send function.
    void schedule_send(Time when);
    void send_next();
    // The cable asks for the stream's next character (see send_next).
    Time next_to_pc(Time start, Frame& frame) override;
    Time next_character(Time start, Frame& frame);
    Time send_at_fault(Time start, Frame& frame);
    Time send_byte(Time start, Frame& frame, bool bad_parity, bool bad_stop);
    void send_before_gap(const Frame& frame);
    void byte_sent(uint8_t byte, Time done);
    void flow_from_pc(uint8_t byte); // XON and XOFF

    // Receive function.
    void note_line_use(uint8_t byte, Time done, const CharacterFormat& format);
    void unreadable_frame();
    void take_from_pc(uint8_t byte);
    void refuse_from_pc();
    void overrun();
    void schedule_drain();
    void queue_drain();
    void drain_one();
    void store_byte(size_t index, uint8_t byte);
    void check_prefix(size_t index, uint8_t byte);
    void file_stored();
    void end_store_pause();
    bool flow_turns() const;
    void note_flow_levels();
    void turn_flow_then_drain();

    Line m_line;
    CharacterFormat m_format;
    Time m_frame_time = 0; // of m_format
    FormatCheck m_format_check; // the PC's format against m_format
    SerialCable* m_cable = nullptr;
    Scheduler* m_scheduler = nullptr; // the cable's, kept when it is plugged in
    Function m_function = Function::idle;
    bool m_started = false;

    // Send function.
    SendSettings m_send;
    std::string m_stream;
    std::optional<size_t> m_cut;
    size_t m_send_end = 0; // the stream's size, or the cut before it
    size_t m_send_position = 0;
    std::map<size_t, SendFault> m_faults;
    size_t m_next_fault = SIZE_MAX; // see note_next_fault
    // The next send after a pause; while it is scheduled the stream ends
    // at the character on the wire.
    Scheduler::EventId m_send_event;
    bool m_streaming = false; // the cable asks for the next character
    bool m_send_finished = false;
    Time m_last_byte_done = 0;
    bool m_ignore_xoff = false;
    bool m_held = false;
    bool m_waiting_for_xon = false;
    unsigned m_latency_left = 0;
    unsigned m_xoffs_received = 0;
    unsigned m_xons_received = 0;

    // Receive function.
    ReceiveSettings m_receive;
    Time m_drain_period = 0; // one byte stored, at the storage rate
    // The input buffer is the end of m_current: the bytes of the file under
    // way that are taken and not yet stored. It never holds two files' bytes,
    // as the device takes nothing between an end byte and its file's storing.
    size_t m_buffered = 0;
    size_t m_buffer_peak = 0;
    bool m_drain_pending = false; // drain_one is scheduled
    bool m_end_in_buffer = false; // an end byte arrived and is not yet stored
    bool m_storing = false;       // the pause after storing a file
    bool m_lost_in_pause = false; // the next file has lost its start
    bool m_xoff_sent = false;
    size_t m_xoff_from = SIZE_MAX; // the flow turns at these buffer levels
    size_t m_xon_below = 0;
    ByteRecord m_current; // the file under way: its bytes stored, then the buffer's
    bool m_current_damaged = false;
    size_t m_files_seen = 0;
    std::vector<std::string> m_stored;
    size_t m_lost = 0;
    size_t m_overrun = 0;
    unsigned m_xoffs_sent = 0;
    unsigned m_xons_sent = 0;

    // Both.
    Time m_file_began = -1; // the start bit of the file's first character
    size_t m_file_characters = 0;
    Time m_line_span = 0;
    size_t m_line_characters = 0;

    ByteRecord m_received;
    size_t m_line_errors = 0;
    std::vector<std::string> m_problems;
};
