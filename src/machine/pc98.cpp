#include "machine/pc98.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

namespace {


// Idle jumps in a row with nothing scheduled after which a program counts
// as waiting forever.
constexpr unsigned stuck_after_empty_idles = 100000;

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

}

// A file that the program opened.
struct MachineFile {
    std::unique_ptr<DiskFile> file;
    bool failed = false; // a read or write failed
};

// Every service spends its cost and passes two boundaries, where pending
// interrupts are taken.
struct ServiceScope {
    ServiceScope(Pc98& machine, Time cost, Pc98::QuietKind quiet = Pc98::not_quiet)
        : m_machine(machine)
    {
        m_machine.enter_service(cost, quiet);
    }
    // Leaving a service may take an interrupt whose handler ends the
    // program; while the program is already being ended, it takes none.
    ~ServiceScope() noexcept(false)
    {
        if (!m_machine.m_unwinding)
            m_machine.leave_service();
    }
    ServiceScope(const ServiceScope&) = delete;
    ServiceScope& operator=(const ServiceScope&) = delete;

private:
    Pc98& m_machine;
};

Pc98::Pc98(const Setup& setup, Clock& clock)
    : m_setup(setup)
    , m_clock(clock)
    , m_virtual_clock(clock.is_virtual())
    , m_usart(m_scheduler)
    , m_timer(setup.clock_8mhz ? 1996800 : 2457600)
    , m_system_port(setup.port_a, setup.port_b_other, setup.port_c)
    , m_pic(0x08, setup.pic_mask)
{
    m_vectors = default_vectors;
    if (m_virtual_clock)
        m_scheduler.set_horizon_limit(setup.time_limit == INT64_MAX ? INT64_MAX : setup.time_limit + 1);
    m_bios_area[bios_timer_clock_offset] = setup.clock_8mhz ? bios_timer_clock_8mhz : 0;

    m_timer.out2_period_changed = [this](Time period) { m_usart.set_clock_period(period); };
    m_usart.outputs_changed = [this] { update_irq4(); };
    m_system_port.port_c_changed = [this](uint8_t) { update_irq4(); };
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

Pc98::~Pc98()
{
    if (s_current == this)
        s_current = nullptr;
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
    m_quiet_services = 0;
    m_empty_idles = 0;
    m_held_syncs = 0;
    m_last_console_write.clear();
}

size_t Pc98::program_ended()
{
    size_t left_open = m_files.size();
    for (auto& file : m_files)
        file->file->close();
    m_files.clear();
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

// The common case is a service under the virtual clock during which
// nothing happens but time passing: no idle jump is due, no event falls
// due, and no interrupt waits. It takes the same steps as the full path
// below, which handles everything else.
inline void Pc98::enter_service(Time cost, QuietKind quiet)
{
    Time end = m_scheduler.now() + cost;
    // The horizon stands before every time under the real clock.
    if (end < m_scheduler.horizon() && !interrupt_takeable_fast()) {
        if (!quiet) {
            m_quiet_services = 0;
            m_empty_idles = 0;
            m_scheduler.pass_to(end);
            return;
        }
        if (m_quiet_services + 1 < idle_threshold) {
            // Its time passes first: a skip starts from there.
            m_scheduler.pass_to(end);
            unsigned services = note_quiet_service(quiet);
            if (stands_as_at_the_jump(services))
                enter_repeated_poll(cost, services);
            return;
        }
    }
    enter_service_in_full(cost, quiet);
}

// Whether the quiet services form a loop seen three times that stands at
// `services` as it will at the idle_threshold-th.
inline bool Pc98::stands_as_at_the_jump(unsigned services) const
{
    unsigned period = m_loop_period;
    return period != 0 && services > 3 * period && (idle_threshold - services) % period == 0;
}

// A quiet service where the loop stands as at the idle jump; its own time
// has passed.
[[gnu::noinline]] void Pc98::enter_repeated_poll(Time cost, unsigned services)
{
    if (!skip_repeated_polls(services))
        return;
    // This service is the one at which the idle jump falls.
    m_quiet_services = 0;
    idle();
    finish_entering(cost);
}

// Out of line, so that the common path stays small where it is inlined.
[[gnu::noinline]] void Pc98::enter_service_in_full(Time cost, QuietKind quiet)
{
    if (!m_virtual_clock)
        sync_real_time();
    if (!quiet) {
        m_quiet_services = 0;
        m_empty_idles = 0;
    } else if (note_quiet_service(quiet) >= idle_threshold) {
        m_quiet_services = 0;
        idle();
    }
    finish_entering(cost);
}

void Pc98::finish_entering(Time cost)
{
    if (m_virtual_clock) {
        if (m_scheduler.advance_to(m_scheduler.now() + cost))
            m_quiet_services = 0;
        check_time_limit();
    }
    if (interrupt_takeable_fast())
        take_interrupts();
}

// Counts a quiet service, keeps it in the log and follows the loop the log
// forms. Returns how many quiet services there have been in a row.
inline unsigned Pc98::note_quiet_service(QuietKind quiet)
{
    unsigned services = ++m_quiet_services;
    if (services >= idle_threshold)
        return services;
    m_quiet_log[services - 1] = quiet;
    if (services == 1)
        m_loop_period = quiet >= quiet_flag_first ? 1 : 0;
    else if (m_loop_period && quiet != m_quiet_log[services - 1 - m_loop_period])
        m_loop_period = shortest_loop(services);
    return services;
}

// The shortest loop longer than the one before that the first `services`
// entries of the log repeat (the last entry need not close it), or 0. Out
// of line: the quiet services' fast path then saves no registers.
[[gnu::noinline]] unsigned Pc98::shortest_loop(unsigned services) const
{
    if (m_quiet_log[services - 1] < quiet_flag_first)
        return 0;
    for (unsigned period = m_loop_period + 1; period <= longest_loop && period <= services; ++period) {
        unsigned i = period;
        while (i < services && m_quiet_log[i] == m_quiet_log[i - period])
            ++i;
        if (i == services)
            return period;
    }
    return 0;
}

// A program that polls (the queues, say) repeats the same few quiet
// services until an event changes what it sees; the idle jump then comes
// at the idle_threshold-th of them. Once the quiet services since the last
// change form a loop seen three times (two are not enough to tell a loop
// from a prefix that happens to repeat), the rest up to the jump would be
// more of the same: the machine passes their time at once and takes the
// jump at this service, when it stands where the jump would fall in the
// loop and no event falls due in the time left out. Only interrupt-flag
// services make such a loop: they change nothing but the flag, which the
// loop sets the same way each time, and all cost costs.interrupt_flag.
//
// This holds only because no wait loop of the program counts its passes:
// one that gave up after so many polls would see fewer of them. The
// machine-time test runs whole transfers with and without the skip and
// compares them; a loop that counts its passes makes them differ.
bool Pc98::skip_repeated_polls(unsigned services)
{
    if (!m_setup.skip_repeated_polls)
        return false;
    // The time of the services after this one, up to the one of the jump.
    Time jump_at = m_scheduler.now() + Time(idle_threshold - 1 - services) * m_setup.costs.interrupt_flag;
    if (jump_at >= m_scheduler.horizon()) // an event falls due first, or the time limit
        return false;
    m_scheduler.pass_to(jump_at);
    return true;
}

inline void Pc98::leave_service()
{
    if (interrupt_takeable_fast())
        take_interrupts();
}

// The machine catches up with the host's clock event by event, and holds
// while an interrupt is requested or in service: a host that was held up
// (another process, a page fault) then serves each character in its turn,
// as the PC-9801 would have, instead of letting them overrun each other in
// the USART. A program that keeps interrupts off that long would lose them
// on the PC-9801 too: after a number of service boundaries the catch-up
// goes on.
void Pc98::sync_real_time()
{
    if (m_virtual_clock)
        return;
    Time target = m_clock.now();
    for (;;) {
        if (interrupt_under_way()) {
            if (++m_held_syncs < catch_up_hold_limit)
                return;
            break;
        }
        m_held_syncs = 0;
        auto next = m_scheduler.next_time();
        if (!next || *next > target)
            break;
        m_scheduler.run_next(target);
        m_quiet_services = 0;
    }
    m_scheduler.advance_to(target);
}

bool Pc98::interrupt_under_way() const
{
    return m_stop_pending || m_break_pending || (m_pic.requests() & ~m_pic.mask()) || m_pic.in_service();
}

bool Pc98::interrupt_takeable() const
{
    return m_interrupt_flag && (m_stop_pending || m_break_pending || m_pic.pending_vector());
}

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

void Pc98::check_time_limit()
{
    if (m_scheduler.now() > m_setup.time_limit)
        stuck("the machine ran past its time limit");
}

// Nothing the program does changes anything until the next event: let
// time pass until then.
void Pc98::idle()
{
    if (m_virtual_clock) {
        if (m_scheduler.run_next(m_setup.time_limit)) {
            // Events that raise nothing the program could notice (a character
            // still on its way, say) need no poll in between.
            while (!something_for_the_program() && m_scheduler.run_next(m_setup.time_limit))
                check_time_limit();
            check_time_limit();
            return;
        }
        // Nothing is scheduled, so time has nothing to bring. Quiet services
        // may still be making progress the machine cannot see (taking
        // entries from a queue, say): the program counts as stuck only when
        // it goes on doing nothing else for a long while.
        if (++m_empty_idles > stuck_after_empty_idles)
            stuck("the program waits and nothing is left to happen");
        return;
    }
    auto next = m_scheduler.next_time();
    m_clock.wait(next ? *next : -1);
    sync_real_time();
}

bool Pc98::something_for_the_program() const
{
    // A request counts even while the flag is clear: the program takes it
    // as soon as it sets the flag again.
    return m_stop_pending || m_break_pending || !m_keys.empty() || m_pic.pending_vector();
}

void Pc98::run_until(Time deadline)
{
    for (;;) {
        if (m_interrupt_flag)
            take_interrupts();
        if (m_virtual_clock) {
            if (!m_scheduler.run_next(deadline)) {
                m_scheduler.advance_to(deadline);
                check_time_limit();
                break;
            }
            check_time_limit();
            continue;
        }
        sync_real_time();
        if (m_scheduler.now() >= deadline)
            break;
        auto next = m_scheduler.next_time();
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
            if (!m_scheduler.run_next(m_setup.time_limit))
                stuck("the machine waits and nothing is left to happen");
            check_time_limit();
            continue;
        }
        sync_real_time();
        if (interrupt_takeable() || !busy())
            continue;
        auto next = m_scheduler.next_time();
        m_clock.wait(next ? *next : -1);
        sync_real_time();
    }
}

void Pc98::take_interrupts()
{
    while (m_interrupt_flag) {
        if (m_stop_pending) {
            m_stop_pending = false;
            note_requests();
            call_handler(vector_stop_key);
        } else if (m_break_pending) {
            m_break_pending = false;
            note_requests();
            call_handler(vector_break);
        } else if (m_pic.pending_vector()) {
            uint8_t vector = m_pic.acknowledge();
            note_requests();
            call_handler(vector);
        } else {
            break;
        }
    }
}

// As the CPU does: the flag is cleared for the handler, and IRET sets it
// again (it was set when the interrupt was taken).
void Pc98::call_handler(uint8_t vector)
{
    m_quiet_services = 0;
    ++m_interrupts_taken[vector];
    m_interrupt_flag = false;
    if (m_vectors[vector])
        m_vectors[vector]();
    m_interrupt_flag = true;
}

void Pc98::update_irq4()
{
    uint8_t enables = m_system_port.port_c();
    bool level = (m_usart.rxrdy_output() && (enables & I8255::port_c_rxrdy_enable))
        || (m_usart.txempty_output() && (enables & I8255::port_c_txempty_enable))
        || (m_usart.txrdy_output() && (enables & I8255::port_c_txrdy_enable));
    m_pic.set_irq(irq_rs232c, level);
    note_requests();
}

// ---- the cable, as the far end drives it ----

Time Pc98::send_to_pc(const Frame& frame) { return send_to_pc(frame, nullptr); }

Time Pc98::send_to_pc(const Frame& frame, Scheduler::Action then)
{
    Time start = std::max(m_scheduler.now(), m_to_pc_idle);
    Time end = start + frame.format.frame_time();
    m_to_pc_idle = end;
    deliver_to_pc_at(end, frame, std::move(then));
    return end;
}

// Characters that arrive together reach the USART one after the other as
// the machine takes their interrupts (sync_real_time holds for each).
Time Pc98::arrived_for_pc(const Frame& frame, Time done)
{
    // After a break the character needs its whole frame once RxD is high.
    Time end = std::max({ done, m_to_pc_idle, m_scheduler.now(), m_line_low_until + frame.format.frame_time() });
    m_to_pc_idle = end;
    deliver_to_pc_at(end, frame);
    return end;
}

// Characters toward the PC reach the USART in the order they were sent, so
// they wait in a queue and their events carry no copy of them.
// Under the virtual clock the sender's `then` runs in the same event as the
// arrival: an event scheduled right after it would be the next due, at the
// same time, and the machine reaches no service between the two (each
// service runs what is due before it acts). Under the real clock the
// machine holds events while an interrupt is under way, so `then` is an
// event of its own.
void Pc98::deliver_to_pc_at(Time when, const Frame& frame, Scheduler::Action then)
{
    if (then && !m_virtual_clock) {
        deliver_to_pc_at(when, frame);
        m_scheduler.at(when, std::move(then));
        return;
    }
    m_frames_to_pc.emplace_back(frame, std::move(then));
    m_scheduler.at(when, [this] {
        FrameToPc arrived = std::move(m_frames_to_pc.front());
        m_frames_to_pc.pop_front();
        m_usart.rx_frame(arrived.frame);
        if (arrived.then)
            arrived.then();
    });
}

void Pc98::break_to_pc(Time duration)
{
    Time start = std::max(m_scheduler.now(), m_to_pc_idle);
    m_to_pc_idle = start + duration;
    m_line_low_until = m_to_pc_idle;
    m_scheduler.at(start, [this] { m_usart.rx_line_low(true); });
    m_scheduler.at(start + duration, [this] { m_usart.rx_line_low(false); });
}

void Pc98::set_signals(const PeerSignals& signals)
{
    m_usart.set_cts(signals.cts);
    m_usart.set_dsr(signals.dsr);
    m_system_port.set_rs232c_inputs(signals.ci, signals.cts, signals.cd);
}

// ---- ports ----

// Out of line and cold: the trace is for tests, and a port service without
// it needs no registers saved for the vector's growth.
[[gnu::noinline, gnu::cold]] void Pc98::trace_access(uint8_t port, bool write, uint8_t value)
{
    m_trace.push_back({ m_scheduler.now(), port, write, value, m_interrupt_flag });
}

uint8_t Pc98::service_port_read(uint8_t port)
{
    ServiceScope scope(*this, m_setup.costs.port_access);
    uint8_t value = 0xFF;
    switch (port) {
    case port_pic_command:
    case port_pic_data:
        value = m_pic.read(uint8_t(port >> 1)); // a poll acknowledges
        note_requests();
        break;
    case port_usart_data:
    case port_usart_control:
        value = m_usart.read(port == port_usart_control);
        break;
    case port_ppi_a:
    case port_ppi_b:
    case port_ppi_c:
    case port_ppi_control:
        value = m_system_port.read(uint8_t((port - port_ppi_a) >> 1));
        break;
    case port_pit_counter0:
    case 0x73:
    case port_pit_counter2:
    case port_pit_control:
        value = m_timer.read(uint8_t((port - port_pit_counter0) >> 1));
        break;
    default:
        break;
    }
    record(port, false, value);
    return value;
}

void Pc98::service_port_write(uint8_t port, uint8_t value)
{
    bool wait = port == io_wait_port;
    ServiceScope scope(*this, wait ? m_setup.costs.wait_port : m_setup.costs.port_access);
    record(port, true, value);
    switch (port) {
    case io_wait_port:
        ++m_wait_port_writes;
        break;
    case port_pic_command:
    case port_pic_data:
        m_pic.write(uint8_t(port >> 1), value);
        note_requests();
        break;
    case port_usart_data:
    case port_usart_control:
        m_usart.write(port == port_usart_control, value);
        break;
    case port_ppi_a:
    case port_ppi_b:
    case port_ppi_c:
    case port_ppi_control:
        m_system_port.write(uint8_t((port - port_ppi_a) >> 1), value);
        break;
    case port_pit_counter0:
    case 0x73:
    case port_pit_counter2:
    case port_pit_control:
        m_timer.write(uint8_t((port - port_pit_counter0) >> 1), value);
        break;
    default:
        break;
    }
}

// A write to the wait port, as io_wait makes it: the same as
// service_port_write(io_wait_port, 0) without the look at the port.
void Pc98::service_io_wait()
{
    ServiceScope scope(*this, m_setup.costs.wait_port);
    record(io_wait_port, true, 0);
    ++m_wait_port_writes;
}

// ---- the interrupt flag and vectors ----

uint16_t Pc98::service_interrupts_save_disable()
{
    ServiceScope scope(*this, m_setup.costs.interrupt_flag, flag_service(quiet_save_disable));
    uint16_t saved = m_interrupt_flag ? 1 : 0;
    m_interrupt_flag = false;
    return saved;
}

void Pc98::service_interrupts_restore(uint16_t saved)
{
    ServiceScope scope(*this, m_setup.costs.interrupt_flag, flag_service(saved ? quiet_restore_set : quiet_restore_clear));
    m_interrupt_flag = saved != 0;
}

void Pc98::service_interrupts_enable()
{
    ServiceScope scope(*this, m_setup.costs.interrupt_flag, flag_service(quiet_enable));
    m_interrupt_flag = true;
}

void Pc98::service_interrupts_disable()
{
    ServiceScope scope(*this, m_setup.costs.interrupt_flag, flag_service(quiet_disable));
    m_interrupt_flag = false;
}

InterruptHandler Pc98::service_vector_get(uint8_t number)
{
    ServiceScope scope(*this, m_setup.costs.other, quiet_other);
    return m_vectors[number];
}

void Pc98::service_vector_set(uint8_t number, InterruptHandler handler)
{
    ServiceScope scope(*this, m_setup.costs.other);
    m_vectors[number] = handler;
}

uint8_t Pc98::service_bios_byte(uint16_t offset)
{
    ServiceScope scope(*this, m_setup.costs.other, quiet_other);
    return offset < m_bios_area.size() ? m_bios_area[offset] : 0;
}

// ---- console, streams, keyboard ----

void Pc98::service_console_write(std::string_view text)
{
    // Writing again what stands there already changes nothing.
    QuietKind quiet = m_last_console_write.same(text) ? quiet_other : not_quiet;
    ServiceScope scope(*this, m_setup.costs.console_call + Time(text.size()) * m_setup.costs.console_byte, quiet);
    if (!quiet)
        m_last_console_write.take(text);
    if (m_console)
        m_console->write(text);
}

void Pc98::service_stream_write(bool error_stream, std::string_view text)
{
    ServiceScope scope(*this, Time(text.size()) * m_setup.costs.stream_byte);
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

const char* Pc98::service_error_text()
{
    ServiceScope scope(*this, m_setup.costs.other, quiet_other);
    auto text = m_setup.conventions.error_text ? m_setup.conventions.error_text(m_last_error) : std::string("Error");
    m_error_text = text + "\n";
    return m_error_text.c_str();
}

uint16_t Pc98::service_key_read()
{
    ServiceScope scope(*this, m_setup.costs.other);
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
            idle();
            if (m_interrupt_flag)
                take_interrupts();
        }
    }
    uint16_t code = m_keys.front();
    m_keys.pop_front();
    return code;
}

void Pc98::service_wait_ms(uint16_t milliseconds_to_wait)
{
    ServiceScope scope(*this, m_setup.costs.other);
    run_until(m_scheduler.now() + milliseconds(milliseconds_to_wait));
}

int32_t Pc98::service_clock_seconds()
{
    ServiceScope scope(*this, m_setup.costs.other, quiet_other);
    if (!m_virtual_clock)
        return int32_t(std::time(nullptr));
    return m_setup.start_seconds + int32_t(m_scheduler.now() / picoseconds_per_second);
}

MachineDate Pc98::service_date()
{
    ServiceScope scope(*this, m_setup.costs.other, quiet_other);
    if (m_virtual_clock)
        return m_setup.date;
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return MachineDate { int16_t(local.tm_year + 1900), int16_t(local.tm_mon + 1), int16_t(local.tm_mday) };
}

bool Pc98::service_is_lead_byte(uint8_t byte)
{
    return m_setup.conventions.lead_byte && m_setup.conventions.lead_byte(byte);
}

const PathRules& Pc98::service_path_rules() { return m_setup.conventions.path_rules; }
const CommandLineRules& Pc98::service_command_line_rules() { return m_setup.conventions.command_line_rules; }

// ---- files ----

int16_t Pc98::file_failed(MachineFile* file, int error)
{
    m_last_error = error;
    if (file)
        file->failed = true;
    return file_eof;
}

MachineFile* Pc98::service_file_open(const char* path, const char* mode)
{
    ServiceScope scope(*this, m_setup.costs.file_call);
    bool for_writing = mode && mode[0] == 'w';
    int error = ENODEV;
    std::unique_ptr<DiskFile> opened = m_disk ? m_disk->open(path, for_writing, error) : nullptr;
    if (!opened) {
        m_last_error = error;
        return nullptr;
    }
    auto file = std::make_unique<MachineFile>();
    file->file = std::move(opened);
    m_files.push_back(std::move(file));
    return m_files.back().get();
}

int16_t Pc98::service_file_close(MachineFile* file)
{
    ServiceScope scope(*this, m_setup.costs.file_call);
    int error = file->file->close();
    std::erase_if(m_files, [file](const auto& held) { return held.get() == file; });
    if (error) {
        m_last_error = error;
        return file_eof;
    }
    return 0;
}

int16_t Pc98::service_file_getc(MachineFile* file)
{
    ServiceScope scope(*this, m_setup.costs.file_call);
    uint8_t byte = 0;
    bool end = false;
    if (int error = file->file->read_byte(byte, end))
        return file_failed(file, error);
    return end ? file_eof : byte;
}

int16_t Pc98::service_file_putc(uint8_t byte, MachineFile* file)
{
    ServiceScope scope(*this, m_setup.costs.file_call);
    if (int error = file->file->write_byte(byte))
        return file_failed(file, error);
    return byte;
}

int16_t Pc98::service_file_seek(MachineFile* file, bool to_end)
{
    ServiceScope scope(*this, m_setup.costs.file_call);
    if (int error = file->file->seek(0, to_end)) {
        m_last_error = error;
        return -1;
    }
    return 0;
}

int32_t Pc98::service_file_tell(MachineFile* file)
{
    ServiceScope scope(*this, m_setup.costs.file_call);
    int64_t position = 0;
    if (int error = file->file->tell(position)) {
        m_last_error = error;
        return -1;
    }
    return position > INT32_MAX ? -1 : int32_t(position);
}

bool Pc98::service_file_exists(const char* path)
{
    ServiceScope scope(*this, m_setup.costs.file_call);
    return m_disk && m_disk->exists(path);
}

// Bookkeeping for a host's disk, not a call of the PC-9801's: it takes no
// machine time and is no service boundary.
void Pc98::service_file_mark_complete(MachineFile* file) { file->file->mark_complete(); }

// A host's check before the port opens, not a call of the PC-9801's: it
// takes no machine time and is no service boundary.
bool Pc98::service_file_size_fits(const char* path)
{
    int64_t size = 0;
    return !m_disk || m_disk->size(path, size) != 0 || size <= INT32_MAX;
}

int16_t Pc98::service_file_error(MachineFile* file)
{
    ServiceScope scope(*this, m_setup.costs.other, quiet_other);
    return file->failed ? 1 : 0;
}

// ---- the host's serial device ----

const char* Pc98::service_serial_device_usage()
{
    ServiceScope scope(*this, m_setup.costs.other, quiet_other);
    return m_serial_slot ? m_serial_slot->usage_line() : nullptr;
}

void Pc98::service_serial_device_choose(const char* device)
{
    ServiceScope scope(*this, m_setup.costs.other);
    if (m_serial_slot)
        m_serial_slot->choose(device);
}

const char* Pc98::service_serial_line_attach()
{
    ServiceScope scope(*this, m_setup.costs.other);
    if (!m_serial_slot)
        return nullptr;
    m_serial_failure = m_serial_slot->attach();
    return m_serial_failure.empty() ? nullptr : m_serial_failure.c_str();
}

// The PC-9801's own port has no such service: without a host's device it
// costs the machine no time.
bool Pc98::service_serial_line_lost()
{
    if (!m_serial_slot)
        return false;
    ServiceScope scope(*this, m_setup.costs.other);
    return m_serial_slot->line_lost();
}

// ---- memory and exit ----

void* Pc98::service_memory_alloc(uint16_t size)
{
    ServiceScope scope(*this, m_setup.costs.other);
    if (size > m_setup.memory_limit - m_memory_in_use)
        return nullptr;
    m_memory.push_back(std::make_unique<uint8_t[]>(size ? size : 1));
    m_memory_in_use += size;
    return m_memory.back().get();
}

void Pc98::service_exit(int16_t status)
{
    end_program(status);
}
