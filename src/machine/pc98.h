// The virtual PC-9801: CPU interrupt flag and vectors, the I/O bus with the
// chips of the RS-232C port, the BIOS work area, memory, and the slots for
// what is attached to it. Single-threaded and deterministic under the
// virtual clock. An interrupt is taken only at a service boundary while the
// interrupt flag is set.
#pragma once

#include "machine/attachments.h"
#include "machine/chips/i8251.h"
#include "machine/chips/i8253.h"
#include "machine/chips/i8255.h"
#include "machine/chips/i8259.h"
#include "machine/file_table.h"
#include "machine/last_text.h"
#include "machine/ring_queue.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"
#include "machine/service_time.h"
#include "machine/services.h"
#include "machine/usart_spacing.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// One port access, as the bus trace records it.
struct BusAccess {
    Time time;
    uint8_t port;
    bool write;
    uint8_t value;
    bool interrupts = false; // the CPU's interrupt flag at the access
    bool operator==(const BusAccess& other) const
    {
        return port == other.port && write == other.write && value == other.value && interrupts == other.interrupts;
    }
};

// The program called program_exit: unwinds to whoever runs the program.
struct ProgramEnded {
    int16_t status;
};

// The machine under the virtual clock has nothing left that could ever
// happen, or has run past its time limit: the program waits forever.
struct MachineStuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Pc98 final : public SerialCable, private ServiceTime::Machine {
public:
    // PC-9801 I/O ports.
    static constexpr uint8_t port_pic_command = 0x00;
    static constexpr uint8_t port_pic_data = 0x02;
    static constexpr uint8_t port_usart_data = 0x30;
    static constexpr uint8_t port_ppi_a = 0x31;
    static constexpr uint8_t port_usart_control = 0x32;
    static constexpr uint8_t port_ppi_b = 0x33;
    static constexpr uint8_t port_ppi_c = 0x35;
    static constexpr uint8_t port_ppi_control = 0x37;
    static constexpr uint8_t port_pit_counter0 = 0x71;
    static constexpr uint8_t port_pit_counter2 = 0x75;
    static constexpr uint8_t port_pit_control = 0x77;
    static constexpr uint8_t irq_rs232c = 4;

    struct Setup {
        bool clock_8mhz = false;          // BIOS byte 0000:0501 bit 7
        uint8_t pic_mask = 0xBD;          // as the BIOS leaves the master 8259: IRQ 4 masked
        uint8_t port_c = 0xB8;            // system port C as the BIOS leaves it
        uint8_t port_a = 0xF3;            // DIP switches
        uint8_t port_b_other = 0x1B;      // port B bits of other devices
        size_t memory_limit = SIZE_MAX;   // bytes that memory_alloc may hand out in all
        MachineDate date { 1995, 9, 17 };
        int32_t start_seconds = 12 * 3600;
        Time time_limit = seconds(24 * 3600); // virtual clock: a run that goes on longer is stuck
        ServiceCosts costs;
        // The idle jump's shortcut over repeated polls (service_time.cpp);
        // off only to show that it changes nothing.
        bool skip_repeated_polls = true;
        SystemConventions conventions = pc98_conventions();
        // A model profile: the 8251A's CLK, whose recovery time after each
        // write is watched (UsartSpacing); 0: not watched.
        uint32_t usart_clock_hz = 0;
    };

    Pc98(const Setup&, Clock&);
    ~Pc98() override;
    Pc98(const Pc98&) = delete;
    Pc98& operator=(const Pc98&) = delete;

    // The machine that the program's services reach (one at a time);
    // throws std::logic_error while none is made current.
    static Pc98& current()
    {
        if (s_current == &s_dormant)
            no_current_machine();
        return *s_current;
    }
    // The same for the services that every character passes, without the
    // look: while no machine is current it is the dormant one, at whose
    // every service boundary the same logic_error is thrown.
    static Pc98& running() { return *s_current; }
    static bool has_current() { return s_current != &s_dormant; }
    void make_current();

    // Attachments; null detaches.
    void attach_console(ByteSink* sink) { m_console = sink; }
    void attach_stdout(ByteSink* sink) { m_stdout = sink; }
    void attach_stderr(ByteSink* sink) { m_stderr = sink; }
    void attach_disk(Disk* disk) { m_files.attach(disk); }
    void attach_peer(SerialPeer* peer);
    void attach_serial_slot(SerialDeviceSlot* slot) { m_serial_slot = slot; }
    SerialDeviceSlot* serial_slot() const { return m_serial_slot; }

    // A program starts: the interrupt flag set, an empty key buffer.
    void program_starts();
    // The program has ended: the system frees its memory and closes the
    // files it left open. Returns how many files were left open.
    size_t program_ended();

    // The keyboard. A typed key waits in the buffer for key_read.
    void type_key(uint16_t code);
    // The STOP key: its keyboard handler raises INT 06h.
    void press_stop()
    {
        m_stop_pending = true;
        note_requests();
    }
    // Ctrl-C: the code 0x03 reaches the keyboard and the system raises INT 23h.
    void press_break();
    // The program waits in key_read for a key that is not there yet.
    bool waiting_for_key() const { return m_waiting_for_key; }

    Scheduler& scheduler() override { return m_time.scheduler(); }
    Time now() const { return m_time.scheduler().now(); }
    const Setup& setup() const { return m_setup; }
    // What each service costs in machine time: the setup's under the
    // virtual clock; under the real clock, whose time is the host's, one
    // picosecond a service (see ServiceTime::services_per_reading).
    const ServiceCosts& costs() const { return m_costs; }
    Clock& clock() { return m_clock; }
    bool virtual_clock() const { return m_virtual_clock; }

    // CPU and chip state, for tests and attachments.
    bool interrupt_flag() const { return m_interrupt_flag; }
    InterruptHandler vector(uint8_t number) const { return m_vectors[number]; }
    static InterruptHandler default_vector(uint8_t number);
    I8251& usart() { return m_usart; }
    I8253& timer() { return m_timer; }
    I8255& system_port() { return m_system_port; }
    const I8259& pic() const { return m_pic; }
    I8259& pic() { return m_pic; }
    uint64_t wait_port_writes() const { return m_wait_port_writes; }
    uint64_t services_entered() const { return m_time.services_entered(); }
    uint64_t interrupts_taken(uint8_t vector) const { return m_interrupts_taken[vector]; }
    size_t memory_in_use() const { return m_memory_in_use; }
    // The system's own Ctrl-C handler ended the program.
    bool ended_by_break() const { return m_ended_by_break; }
    // What the BIOS and the system do for an interrupt nobody took over.
    void default_interrupt(uint8_t vector);

    // The bus trace: every port access while it is on.
    void set_trace(bool on)
    {
        m_trace_on = on;
        m_watching_bus = m_trace_on || m_spacing;
    }
    const std::vector<BusAccess>& trace() const { return m_trace; }
    void clear_trace() { m_trace.clear(); }
    // The 8251A's spacing under the model profile; null without one.
    const UsartSpacing* usart_spacing() const { return m_spacing.get(); }

    // SerialCable: what the far end does to the PC's side.
    Time send_to_pc(const Frame&) override;
    void stream_to_pc(StreamToPc& sender) override;
    Time arrived_for_pc(const Frame&, Time done) override;
    Time to_pc_idle_at() const override { return m_to_pc_idle; }
    void break_to_pc(Time duration) override;
    void set_signals(const PeerSignals&) override;
    CharacterFormat pc_format() const override { return m_usart.format(); }

    // What the services reach (services.cpp). The I/O bus: a read or write
    // of a port, with the bus trace; a port nobody answers reads 0xFF.
    // (io_bus.h)
    uint8_t read_port(uint8_t port);
    void write_port(uint8_t port, uint8_t value);
    // The port services (port_read, port_write): each enters at the port's
    // cost, makes the access and leaves. Every character takes six or so,
    // so their common path is written out (io_bus.h), as the interrupt-flag
    // services' is, and reaches the running machine anew after the access:
    // then nothing is kept across a chip's callbacks, and the common path
    // saves no registers.
    static uint8_t port_read_service(uint8_t port);
    static void port_write_service(uint8_t port, uint8_t value);
    // A write to the wait port, as io_wait makes it: write_port(io_wait_port,
    // 0) without the look at the port.
    void write_wait_port()
    {
        ++m_wait_port_writes;
        record(io_wait_port, true, 0);
    }
    // The wait-port service (io_wait): it changes nothing an interrupt
    // depends on, so the boundary after it has nothing to take that the one
    // before left; four of them come with every character, so their common
    // path is written out, as the interrupt-flag services' is.
    void wait_port_service()
    {
        if (!m_time.enter_busily(m_costs.wait_port)) [[unlikely]] {
            wait_port_in_full();
            return;
        }
        write_wait_port();
    }
    // An interrupt-flag service: enters at the flag's cost (quiet, of
    // `kind`), sets the flag to `on` and leaves. Returns the flag as the
    // service found it. Half the services of a queue poll are these, so
    // their common path is written out: nothing due in their time, no
    // interrupt waiting, no request that the new flag could make takeable.
    bool flag_service(ServiceTime::QuietKind kind, bool on)
    {
        bool found = m_interrupt_flag;
        auto quiet = ServiceTime::QuietKind(kind | uint8_t(found));
        if (!m_time.enter_quietly(m_costs.interrupt_flag, quiet)) [[unlikely]]
            return flag_service_in_full(quiet, on);
        m_interrupt_flag = on;
        if (m_interrupt_requested) [[unlikely]]
            leave_with_requests();
        return found;
    }
    void set_interrupt_flag(bool on)
    {
        m_interrupt_flag = on;
        // Without a request nothing waits, whatever the flag.
        if (m_interrupt_requested)
            note_takeable();
    }
    void set_vector(uint8_t number, InterruptHandler handler) { m_vectors[number] = handler; }
    uint8_t bios_byte(uint16_t offset) const { return offset < m_bios_area.size() ? m_bios_area[offset] : 0; }
    // The console service (console_write, console_printf): enters at its
    // cost, quiet where the console shows `text` as the last thing written
    // to it already (writing it again changes nothing), writes and leaves.
    // A backup writes to it twice a byte, so its common path is written
    // out, as the interrupt-flag services' is. `padded`: 16 bytes can be
    // read from the text's start whatever its length.
    [[gnu::always_inline]] void console_service(std::string_view text, bool padded = false)
    {
        bool shown_already = m_last_console_write.same(text);
        Time cost = m_costs.console_call + Time(text.size()) * m_costs.console_byte;
        if (!(shown_already ? m_time.enter_quietly(cost, ServiceTime::quiet_other) : m_time.enter_busily(cost)))
            [[unlikely]] {
            console_service_in_full(text, shown_already, cost);
            return;
        }
        write_console(text, shown_already, padded);
        leave_service();
    }
    // Writing to the standard streams.
    void write_stream(bool error_stream, std::string_view text);
    // Waits for a key, taking interrupts, and takes it from the buffer.
    uint16_t next_key();
    FileTable& files() { return m_files; }
    // The system's text for the last failed file call, with a line feed.
    const char* error_text();
    // The serial device slot's line: null when it is there, else why not.
    const char* attach_serial_line();
    // A block of memory that lives until the program ends; null past the limit.
    void* allocate(uint16_t size);
    [[noreturn]] void end_program(int16_t status);

    // Runs the machine, taking interrupts, until `deadline`; used by the
    // waits and by attachments that need time to pass.
    void run_until(Time deadline);
    // Runs the machine, taking interrupts, as long as `busy` says so; used
    // by attachments while a host call of theirs blocks.
    void run_while(const std::function<bool()>& busy);
    // The 8251A goes on shifting out what it holds after the program has
    // ended, as the chip does: the last characters the program counted as
    // sent reach the device before the line is given back. A transmitter
    // held by CTS gives up after its two characters' time.
    void let_the_usart_finish();

private:
    friend class ServiceCall;
    // Entering and leaving a service: time and events (the engine), then
    // interrupts.
    void enter_service(Time cost, ServiceTime::QuietKind quiet)
    {
        if (m_time.enter(cost, quiet) && interrupt_takeable_fast())
            take_interrupts();
    }
    // A service that changes something: where only its time passes (the
    // engine's common path), nothing is left to look at, so that path is
    // written out in the service and the rest is a call.
    [[gnu::always_inline]] void enter_busy_service(Time cost)
    {
        if (!m_time.enter_busily(cost)) [[unlikely]]
            enter_busy_in_full(cost);
    }
    [[gnu::noinline]] void enter_busy_in_full(Time cost) { enter_service(cost, ServiceTime::not_quiet); }
    // Leaving a service may take an interrupt whose handler ends the
    // program; while the program is already being ended, it takes none.
    void leave_service()
    {
        if (interrupt_takeable_fast() && !m_unwinding)
            take_interrupts();
    }

    bool flag_service_in_full(ServiceTime::QuietKind quiet, bool on);
    void console_service_in_full(std::string_view text, bool shown_already, Time cost);
    void write_console(std::string_view text, bool shown_already, bool padded = false)
    {
        if (!shown_already) {
            if (padded)
                m_last_console_write.take_padded(text);
            else
                m_last_console_write.take(text);
        }
        if (m_console)
            m_console->write(text);
    }
    void wait_port_in_full();
    void leave_with_requests();
    void take_after_flag_change();

    // ServiceTime::Machine
    bool something_for_the_program() const override;
    bool interrupt_under_way() const override;
    [[noreturn]] void stuck(const char* why) override;

    void take_interrupts();
    bool interrupt_takeable() const;
    void call_handler(uint8_t vector);
    // The cheap test at every service boundary: the flag is set and
    // something asks for an interrupt (take_interrupts looks closer). The
    // engine keeps it (see note_takeable), as its horizon depends on it.
    bool interrupt_takeable_fast() const { return m_time.interrupt_waiting(); }
    // After every change of the STOP or Ctrl-C press or of the 8259's
    // requests, mask or levels in service.
    [[gnu::always_inline]] void note_requests()
    {
        m_interrupt_requested = m_stop_pending || m_break_pending || m_pic.pending();
        note_takeable();
    }
    // After every change of the flag or of m_interrupt_requested.
    void note_takeable()
    {
        bool waits = m_interrupt_flag && m_interrupt_requested;
        if (waits != m_time.interrupt_waiting()) [[unlikely]]
            m_time.interrupt_waits(waits);
    }
    // `sources`: the USART's output pins that their enables in port C let
    // through.
    void update_irq4(uint8_t sources);
    // The bus (io_bus.h): the ports it handles inline, and out of line
    // (io_bus.cpp) the others and every access while the bus is watched.
    uint8_t read_port_unwatched(uint8_t port);
    void write_port_unwatched(uint8_t port, uint8_t value);
    [[gnu::noinline]] uint8_t port_read_in_full(uint8_t port);
    [[gnu::noinline]] void port_write_in_full(uint8_t port, uint8_t value, Time cost);
    [[gnu::noinline]] uint8_t leave_port_read(uint8_t value);
    [[gnu::noinline]] void leave_port_write();
    [[gnu::noinline]] uint8_t read_other_port(uint8_t port);
    [[gnu::noinline]] void write_other_port(uint8_t port, uint8_t value);
    [[gnu::noinline, gnu::cold]] uint8_t read_port_watched(uint8_t port);
    [[gnu::noinline, gnu::cold]] void write_port_watched(uint8_t port, uint8_t value);
    void record(uint8_t port, bool write, uint8_t value)
    {
        if (m_watching_bus)
            watch_access(port, write, value);
    }
    void watch_access(uint8_t port, bool write, uint8_t value);
    Time take_line_to_pc(const Frame& frame);
    void deliver_to_pc_at(Time when, const Frame& frame);
    void ask_stream();

    [[noreturn]] static void no_current_machine();
    struct Dormant { };
    explicit Pc98(Dormant);
    static Pc98 s_dormant;
    static inline Pc98* s_current = &s_dormant;

    Setup m_setup;
    Clock& m_clock;
    bool m_virtual_clock;
    ServiceCosts m_costs;
    ServiceTime m_time;
    I8251 m_usart;
    I8253 m_timer;
    I8255 m_system_port;
    I8259 m_pic;

    bool m_interrupt_flag = true;
    std::array<InterruptHandler, 256> m_vectors {};
    std::array<uint64_t, 256> m_interrupts_taken {};
    std::array<uint8_t, 0x600> m_bios_area {};
    bool m_stop_pending = false;
    bool m_break_pending = false;
    // STOP, Ctrl-C or a vector of the 8259 is waiting (see note_requests),
    // so that a service boundary looks at one byte.
    bool m_interrupt_requested = false;
    bool m_irq4_high = false; // the level update_irq4 last gave the 8259's IR4
    bool m_ended_by_break = false;
    bool m_unwinding = false; // the program is ending: services take no more interrupts
    LastText m_last_console_write;

    ByteSink* m_console = nullptr;
    ByteSink* m_stdout = nullptr;
    ByteSink* m_stderr = nullptr;
    SerialPeer* m_peer = nullptr;
    SerialDeviceSlot* m_serial_slot = nullptr;
    std::string m_serial_failure;
    Time m_to_pc_idle = 0;
    Time m_line_low_until = -1;
    Scheduler::EventId m_break_end;
    // On the wire toward the PC, in order: the characters sent one by one,
    // and the stream's one (see stream_to_pc).
    RingQueue<Frame> m_frames_to_pc;
    StreamToPc* m_stream = nullptr; // asked for its next character as each arrives
    Frame m_streamed;

    std::deque<uint16_t> m_keys;
    bool m_waiting_for_key = false;
    FileTable m_files;
    std::vector<std::unique_ptr<uint8_t[]>> m_memory;
    size_t m_memory_in_use = 0;
    std::string m_error_text;

    bool m_trace_on = false;
    std::vector<BusAccess> m_trace;
    std::unique_ptr<UsartSpacing> m_spacing;
    bool m_watching_bus = false; // the trace or the spacing watch is on
    uint64_t m_wait_port_writes = 0;
};

// Every service spends its cost and passes two boundaries, where pending
// interrupts are taken: one on entering and one on leaving.
class ServiceCall {
public:
    ServiceCall(Pc98& machine, Time cost, ServiceTime::QuietKind quiet = ServiceTime::not_quiet)
        : m_machine(machine)
    {
        if (quiet == ServiceTime::not_quiet)
            m_machine.enter_busy_service(cost);
        else
            m_machine.enter_service(cost, quiet);
    }
    ~ServiceCall() noexcept(false) { m_machine.leave_service(); }
    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;

private:
    Pc98& m_machine;
};
