#include "machine/pc98.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

namespace {

// A distinct default handler for every vector, so that a test can tell
// whether a vector was put back.
template<size_t N>
void default_handler()
{
    Pc98::current().default_interrupt(uint8_t(N));
}

template<size_t... N>
constexpr std::array<InterruptHandler, 256> make_default_vectors(std::index_sequence<N...>)
{
    return { &default_handler<N>... };
}

constexpr std::array<InterruptHandler, 256> default_vectors = make_default_vectors(std::make_index_sequence<256> {});

// One picosecond a service, whatever it writes (a write to the standard
// streams, which is rare, none): the count of services
// between two readings of the host's clock.
ServiceCosts real_clock_costs()
{
    ServiceCosts costs;
    costs.interrupt_flag = 1;
    costs.port_access = 1;
    costs.wait_port = 1;
    costs.console_call = 1;
    costs.console_byte = 0;
    costs.stream_byte = 0;
    costs.file_call = 1;
    costs.other = 1;
    return costs;
}

}

Pc98::Pc98(const Setup& setup, Clock& clock)
    : m_setup(setup)
    , m_clock(clock)
    , m_virtual_clock(clock.is_virtual())
    , m_costs(m_virtual_clock ? setup.costs : real_clock_costs())
    , m_time(clock, { setup.time_limit, setup.costs.interrupt_flag, setup.skip_repeated_polls }, *this)
    , m_usart(m_time.scheduler())
    , m_timer(setup.clock_8mhz ? 1996800 : 2457600)
    , m_system_port(setup.port_a, setup.port_b_other, setup.port_c)
    , m_pic(0x08, setup.pic_mask)
{
    m_vectors = default_vectors;
    m_bios_area[bios_timer_clock_offset] = setup.clock_8mhz ? bios_timer_clock_8mhz : 0;
    if (setup.usart_clock_hz != 0) {
        m_spacing = std::make_unique<UsartSpacing>(setup.usart_clock_hz);
        m_watching_bus = true;
    }

    m_timer.out2_period_changed = [this](Time period) { m_usart.set_clock_period(period); };
    m_usart.outputs_changed = [this] { update_irq4(m_usart.output_pins() & m_system_port.port_c()); };
    m_system_port.port_c_changed = [this](uint8_t port_c) { update_irq4(m_usart.output_pins() & port_c); };
    m_usart.tx_frame_done = [this](const Frame& frame) {
        if (m_peer)
            m_peer->frame_from_pc(frame);
    };
    m_usart.tx_break = [this](bool on) {
        if (m_peer)
            m_peer->pc_break(on);
    };
    m_usart.modem_outputs_changed = [this](bool dtr, bool rts) {
        if (m_peer)
            m_peer->pc_lines(dtr, rts);
    };
    m_usart.format_changed = [this](const CharacterFormat& format) {
        if (m_peer)
            m_peer->pc_format(format);
    };
    // An empty connector: no signal is active.
    set_signals(PeerSignals { false, false, false, false });
    make_current();
}

namespace {

// The dormant machine's clock: it never runs.
class DormantClock final : public Clock {
public:
    bool is_virtual() const override { return true; }
    Time now() override { return 0; }
    void wait(Time) override { }
};

DormantClock dormant_clock;

}

// Made before any program runs; every service boundary refuses it.
Pc98 Pc98::s_dormant { Dormant {} };

Pc98::Pc98(Dormant)
    : Pc98(Setup {}, dormant_clock)
{
    m_time.refuse_services();
}

Pc98::~Pc98()
{
    if (s_current == this)
        s_current = &s_dormant;
}

void Pc98::no_current_machine()
{
    throw std::logic_error("no machine to run on");
}

void Pc98::make_current() { s_current = this; }

InterruptHandler Pc98::default_vector(uint8_t number) { return default_vectors[number]; }

void Pc98::default_interrupt(uint8_t vector)
{
    if (vector == vector_break) {
        // The system's own Ctrl-C handler ends the program on the spot.
        m_ended_by_break = true;
        end_program(0);
    }
    // The BIOS ends a stray hardware interrupt of the master 8259.
    if (vector >= 0x08 && vector <= 0x0F) {
        m_pic.write(I8259::offset_command, I8259::ocw2_nonspecific_eoi);
        note_requests();
    }
}

void Pc98::attach_peer(SerialPeer* peer)
{
    m_peer = peer;
    set_signals(peer ? PeerSignals {} : PeerSignals { false, false, false, false });
    if (peer) {
        peer->connected(*this);
        peer->pc_format(m_usart.format());
    }
}

void Pc98::program_starts()
{
    m_interrupt_flag = true;
    m_keys.clear();
    m_stop_pending = false;
    m_break_pending = false;
    note_requests();
    m_ended_by_break = false;
    m_unwinding = false;
    m_time.restart();
    m_last_console_write.clear();
}

size_t Pc98::program_ended()
{
    size_t left_open = m_files.close_all();
    m_memory.clear();
    m_memory_in_use = 0;
    return left_open;
}

void Pc98::type_key(uint16_t code) { m_keys.push_back(code); }

void Pc98::press_break()
{
    m_keys.push_back(0x03);
    m_break_pending = true;
    note_requests();
}

// ---- time, events and interrupts ----

bool Pc98::interrupt_under_way() const
{
    return m_stop_pending || m_break_pending || (m_pic.requests() & ~m_pic.mask()) || m_pic.in_service();
}

bool Pc98::interrupt_takeable() const { return m_interrupt_flag && m_interrupt_requested; }

// The program's end unwinds through the services it was in: they take no
// more interrupts on the way out.
void Pc98::end_program(int16_t status)
{
    m_unwinding = true;
    throw ProgramEnded { status };
}

void Pc98::stuck(const char* why)
{
    m_unwinding = true;
    throw MachineStuck(why);
}

bool Pc98::something_for_the_program() const
{
    // A request counts even while the flag is clear: the program takes it
    // as soon as it sets the flag again.
    return m_interrupt_requested || !m_keys.empty();
}

void Pc98::run_until(Time deadline)
{
    for (;;) {
        if (m_interrupt_flag)
            take_interrupts();
        if (m_virtual_clock) {
            if (!m_time.scheduler().run_next(deadline)) {
                m_time.scheduler().advance_to(deadline);
                m_time.check_time_limit();
                break;
            }
            m_time.check_time_limit();
            continue;
        }
        m_time.sync_real_time();
        if (m_time.scheduler().now() >= deadline)
            break;
        auto next = m_time.scheduler().next_time();
        m_clock.wait(next && *next < deadline ? *next : deadline);
    }
    if (m_interrupt_flag)
        take_interrupts();
}

void Pc98::let_the_usart_finish()
{
    Time frame = m_usart.format().frame_time();
    if (frame <= 0 || m_usart.txempty_output())
        return;
    // The holding register and the shift register, and a little more.
    Time limit = now() + 2 * frame + milliseconds(1);
    while (!m_usart.txempty_output() && now() < limit)
        run_until(std::min(limit, now() + frame / 4 + 1));
}

void Pc98::run_while(const std::function<bool()>& busy)
{
    for (;;) {
        if (m_interrupt_flag)
            take_interrupts();
        if (!busy())
            break;
        if (m_virtual_clock) {
            if (!m_time.scheduler().run_next(m_setup.time_limit))
                stuck("the machine waits and nothing is left to happen");
            m_time.check_time_limit();
            continue;
        }
        m_time.sync_real_time();
        if (interrupt_takeable() || !busy())
            continue;
        auto next = m_time.scheduler().next_time();
        m_clock.wait(next ? *next : -1);
        m_time.sync_real_time();
    }
}

// The full path of an interrupt-flag service: the boundary on entering
// (an event due, a reading of the host's clock, a quiet stop, an interrupt
// waiting), the flag, then the boundary on leaving, straight into the
// handler where the new flag makes a request takeable.
[[gnu::noinline]] bool Pc98::flag_service_in_full(ServiceTime::QuietKind quiet, bool on)
{
    enter_service(m_costs.interrupt_flag, quiet);
    bool found = m_interrupt_flag;
    m_interrupt_flag = on;
    // Without a request nothing waits, whatever the flag.
    if (m_interrupt_requested)
        take_after_flag_change();
    return found;
}

[[gnu::noinline]] void Pc98::console_service_in_full(std::string_view text, bool shown_already, Time cost)
{
    // The text may be a kept format's own (format_short), which a handler
    // taken on the way in could format anew.
    std::string own(text);
    ServiceCall call(*this, cost, shown_already ? ServiceTime::quiet_other : ServiceTime::not_quiet);
    write_console(own, shown_already);
}

[[gnu::noinline]] void Pc98::wait_port_in_full()
{
    ServiceCall call(*this, m_costs.wait_port);
    write_wait_port();
}

// The flag changed while something is requested: with the flag set the
// interrupt is taken at once, without the engine's horizon set for it and
// set back; whatever is left (a request the 8259 holds back, a program
// being ended) is noted after.
[[gnu::noinline]] void Pc98::leave_with_requests() { take_after_flag_change(); }

inline void Pc98::take_after_flag_change()
{
    if (m_interrupt_flag && !m_unwinding)
        take_interrupts();
    note_takeable();
}

void Pc98::take_interrupts()
{
    // m_interrupt_requested first: after a handler's end of interrupt
    // nothing is requested most often, and the 8259 need not be asked.
    while (m_interrupt_flag && m_interrupt_requested) {
        uint8_t vector;
        if (m_stop_pending) {
            m_stop_pending = false;
            vector = vector_stop_key;
        } else if (m_break_pending) {
            m_break_pending = false;
            vector = vector_break;
        } else if (auto acknowledged = m_pic.acknowledge_pending()) {
            vector = *acknowledged;
        } else {
            break;
        }
        call_handler(vector);
    }
}

// As the CPU does: the flag is cleared for the handler, and IRET sets it
// again (it was set when the interrupt was taken). What the taking changed
// (a press taken, the 8259's request) is noted with the flag clear.
void Pc98::call_handler(uint8_t vector)
{
    m_time.interrupt_taken();
    ++m_interrupts_taken[vector];
    m_interrupt_flag = false;
    note_requests();
    if (m_vectors[vector])
        m_vectors[vector]();
    set_interrupt_flag(true);
}

// IRQ 4 is the USART's three output pins, each through its enable bit of
// port C: bit for bit the same order.
static_assert(I8251::pin_rxrdy == I8255::port_c_rxrdy_enable && I8251::pin_txempty == I8255::port_c_txempty_enable
    && I8251::pin_txrdy == I8255::port_c_txrdy_enable);

void Pc98::update_irq4(uint8_t sources)
{
    bool level = sources != 0;
    // Most changes of the USART's outputs or of the enables leave the line
    // as it was.
    if (level == m_irq4_high)
        return;
    m_irq4_high = level;
    m_pic.set_irq(irq_rs232c, level);
    // A rising line adds a request at most, a falling one takes one away at
    // most: the rest of note_requests is known.
    if (level) {
        if (!m_interrupt_requested && m_pic.pending()) {
            m_interrupt_requested = true;
            note_takeable();
        }
    } else if (m_interrupt_requested) {
        note_requests();
    }
}

// ---- the cable, as the far end drives it ----

// Characters toward the PC reach the USART in the order they were sent, so
// they wait in a queue and their events carry no copy of them. Inline in
// each sender.
[[gnu::always_inline]] inline void Pc98::deliver_to_pc_at(Time when, const Frame& frame)
{
    m_frames_to_pc.append() = frame;
    m_time.scheduler().at(when, [this] {
        // The USART takes the character where it waits (nothing it does
        // reaches the queue).
        m_usart.rx_frame(m_frames_to_pc.front());
        m_frames_to_pc.pop_front();
    });
}

// A character started now, or once the line is free: the line is taken
// until its last bit is done, which is returned.
Time Pc98::take_line_to_pc(const Frame& frame)
{
    m_to_pc_idle = std::max(m_time.scheduler().now(), m_to_pc_idle) + frame.format.frame_time();
    return m_to_pc_idle;
}

Time Pc98::send_to_pc(const Frame& frame)
{
    Time end = take_line_to_pc(frame);
    deliver_to_pc_at(end, frame);
    return end;
}

// The stream's character on the wire is m_streamed, and its arrival asks
// for the next one in the same event: an event scheduled right after it
// would be the next due, at the same time, and the machine reaches no
// service between the two (each service runs what is due before it acts).
// Under the real clock too: the asking only schedules the next arrival, a
// character's time on, which the catch-up holds like any other event while
// this character's interrupt is under way. Asked only once the hold ends,
// the next character would begin late by the handler's time, where the
// line carries it at once.
void Pc98::stream_to_pc(StreamToPc& sender)
{
    m_stream = &sender;
    ask_stream();
}

void Pc98::ask_stream()
{
    Time done = m_stream->next_to_pc(std::max(m_time.scheduler().now(), m_to_pc_idle), m_streamed);
    if (done == StreamToPc::no_character) {
        m_stream = nullptr;
        return;
    }
    m_to_pc_idle = done;
    m_time.scheduler().at(m_to_pc_idle, [this] {
        m_usart.rx_frame(m_streamed);
        ask_stream();
    });
}

// Characters that arrive together reach the USART one after the other as
// the machine takes their interrupts (sync_real_time holds for each).
Time Pc98::arrived_for_pc(const Frame& frame, Time done)
{
    // After a break the character needs its whole frame once RxD is high.
    Time end = std::max({ done, m_to_pc_idle, m_time.scheduler().now(), m_line_low_until + frame.format.frame_time() });
    m_to_pc_idle = end;
    deliver_to_pc_at(end, frame);
    return end;
}

void Pc98::break_to_pc(Time duration)
{
    Time start = std::max(m_time.scheduler().now(), m_to_pc_idle);
    m_to_pc_idle = start + duration;
    m_line_low_until = m_to_pc_idle;
    m_time.scheduler().at(start, [this] { m_usart.rx_line_low(true); });
    m_time.scheduler().at(start + duration, [this] { m_usart.rx_line_low(false); });
}

void Pc98::set_signals(const PeerSignals& signals)
{
    m_usart.set_cts(signals.cts);
    m_usart.set_dsr(signals.dsr);
    m_system_port.set_rs232c_inputs(signals.ci, signals.cts, signals.cd);
}

// ---- what the services reach (the bus itself is io_bus.h) ----

// Out of line and cold: the trace and the spacing watch are for tests, and
// a port access without them needs no registers saved for the vector's
// growth. A write is watched before the chip takes it: whether it is a mode
// byte depends on the state the chip is in.
[[gnu::noinline, gnu::cold]] void Pc98::watch_access(uint8_t port, bool write, uint8_t value)
{
    Time now = m_time.scheduler().now();
    if (m_trace_on)
        m_trace.push_back({ now, port, write, value, m_interrupt_flag });
    if (m_spacing) {
        bool mode_byte = write && port == port_usart_control && m_usart.control_state() == I8251::ControlState::Mode;
        m_spacing->access(now, port, write, value, mode_byte);
    }
}

void Pc98::write_stream(bool error_stream, std::string_view text)
{
    m_last_console_write.clear();
    ByteSink* sink = error_stream ? m_stderr : m_stdout;
    if (!sink)
        return;
    if (!m_setup.conventions.text_crlf) {
        sink->write(text);
        return;
    }
    std::string translated;
    translated.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            translated += '\r';
        translated += c;
    }
    sink->write(translated);
}

const char* Pc98::error_text()
{
    auto text = m_setup.conventions.error_text ? m_setup.conventions.error_text(m_files.last_error()) : std::string("Error");
    m_error_text = text + "\n";
    return m_error_text.c_str();
}

uint16_t Pc98::next_key()
{
    struct Waiting {
        bool& flag;
        explicit Waiting(bool& waiting)
            : flag(waiting)
        {
            flag = true;
        }
        ~Waiting() { flag = false; }
    };
    if (m_keys.empty()) {
        Waiting waiting(m_waiting_for_key);
        while (m_keys.empty()) {
            m_time.idle();
            if (m_interrupt_flag)
                take_interrupts();
        }
    }
    uint16_t code = m_keys.front();
    m_keys.pop_front();
    return code;
}

const char* Pc98::attach_serial_line()
{
    if (!m_serial_slot)
        return nullptr;
    m_serial_failure = m_serial_slot->attach();
    return m_serial_failure.empty() ? nullptr : m_serial_failure.c_str();
}

void* Pc98::allocate(uint16_t size)
{
    if (size > m_setup.memory_limit - m_memory_in_use)
        return nullptr;
    m_memory.push_back(std::make_unique<uint8_t[]>(size ? size : 1));
    m_memory_in_use += size;
    return m_memory.back().get();
}
