// The service-time engine: how machine time passes at the program's service
// calls. Each service spends its cost under the virtual clock; a run of
// services that change nothing the machine can see (a poll of the queues,
// say) ends in the idle jump to the next event; under the real clock the
// machine catches up with the host's clock instead. Interrupts are the
// machine's own: the engine asks it what it needs to know through
// ServiceTime::Machine, and the machine takes what is due after each entry.
#pragma once

#include "machine/attachments.h"
#include "machine/scheduler.h"

#include <array>
#include <cstdint>

class ServiceTime {
public:
    // What a service that changes nothing the machine can see looks like
    // to the idle jump. not_quiet: it changes something. quiet_other: a
    // quiet service that a skip may not leave out (it writes to the console,
    // reads the clock, ...). From quiet_flag_first on: an interrupt-flag
    // service, plus 1 when it found the flag set.
    using QuietKind = uint8_t;
    static constexpr QuietKind not_quiet = 0;
    static constexpr QuietKind quiet_other = 1;
    static constexpr QuietKind quiet_flag_first = 2;
    static constexpr QuietKind quiet_save_disable = 2;
    static constexpr QuietKind quiet_restore_clear = 4;
    static constexpr QuietKind quiet_restore_set = 6;
    static constexpr QuietKind quiet_enable = 8;
    static constexpr QuietKind quiet_disable = 10;

    // What the engine asks of the machine, away from the common path.
    class Machine {
    public:
        // An interrupt, a key or a press is waiting to be taken.
        virtual bool something_for_the_program() const = 0;
        // An interrupt is requested or in service: the real-time catch-up
        // holds for it.
        virtual bool interrupt_under_way() const = 0;
        // The program can never go on: unwinds with MachineStuck.
        [[noreturn]] virtual void stuck(const char* why) = 0;

    protected:
        ~Machine() = default;
    };

    struct Rules {
        Time time_limit;          // virtual clock: a run that goes on longer is stuck
        Time interrupt_flag_cost; // what each service of a skipped poll loop costs
        bool skip_repeated_polls; // the idle jump's shortcut (off only to show that it changes nothing)
    };

    ServiceTime(Scheduler&, Clock&, const Rules&, Machine&);
    ServiceTime(const ServiceTime&) = delete;
    ServiceTime& operator=(const ServiceTime&) = delete;

    bool virtual_clock() const { return m_virtual_clock; }

    // A service of `cost` is entered: its time passes and what falls due in
    // it runs; at the end of a quiet run, the idle jump. `takeable`: an
    // interrupt waits to be taken at this boundary. Returns whether the
    // machine must look at its interrupts again (false on the common path,
    // where nothing but time passed). Unwinds with the machine's stuck()
    // past the time limit.
    bool enter(Time cost, QuietKind quiet, bool takeable);
    // The machine called an interrupt handler: whatever the program polled,
    // it may now see something else.
    void interrupt_taken() { m_quiet_services = 0; }
    // A program starts: no quiet run, no held catch-up.
    void restart();

    // Real clock: runs what is due by the host's time (holding while an
    // interrupt is under way, see service_time.cpp). Nothing under the
    // virtual clock.
    void sync_real_time();
    // Lets time pass to the next event (virtual clock), or waits for it
    // (real clock).
    void idle();
    void check_time_limit();

private:
    void enter_in_full(Time cost, QuietKind quiet);
    bool enter_repeated_poll(Time cost, unsigned services);
    void finish_entering(Time cost);
    unsigned note_quiet_service(QuietKind quiet);
    unsigned shortest_loop(unsigned services) const;
    bool stands_as_at_the_jump(unsigned services) const;
    bool skip_repeated_polls(unsigned services);

    Scheduler& m_scheduler;
    Clock& m_clock;
    Rules m_rules;
    Machine& m_machine;
    bool m_virtual_clock;

    // Consecutive services that change nothing (a poll of the queues, say)
    // after which the machine lets time jump to its next event.
    static constexpr unsigned idle_threshold = 32;
    // The longest loop of quiet services that the idle jump recognises: one
    // seen three times before the jump.
    static constexpr unsigned longest_loop = (idle_threshold - 2) / 3;
    // Service boundaries the real-time catch-up waits for an interrupt.
    static constexpr unsigned catch_up_hold_limit = 64;

    unsigned m_quiet_services = 0;
    // The quiet services in a row, and the length of the loop they form
    // (0: not of interrupt-flag services alone, or longer than longest_loop).
    std::array<QuietKind, idle_threshold> m_quiet_log {};
    unsigned m_loop_period = 0;
    unsigned m_empty_idles = 0;
    unsigned m_held_syncs = 0;
};

// The common case is a service under the virtual clock during which
// nothing happens but time passing: no idle jump is due, no event falls
// due, and no interrupt waits. It takes the same steps as the full path,
// which handles everything else.
inline bool ServiceTime::enter(Time cost, QuietKind quiet, bool takeable)
{
    Time end = m_scheduler.now() + cost;
    // The horizon stands before every time under the real clock.
    if (end < m_scheduler.horizon() && !takeable) {
        if (!quiet) {
            m_quiet_services = 0;
            m_empty_idles = 0;
            m_scheduler.pass_to(end);
            return false;
        }
        if (m_quiet_services + 1 < idle_threshold) {
            // Its time passes first: a skip starts from there.
            m_scheduler.pass_to(end);
            unsigned services = note_quiet_service(quiet);
            return stands_as_at_the_jump(services) && enter_repeated_poll(cost, services);
        }
    }
    enter_in_full(cost, quiet);
    return true;
}

// Whether the quiet services form a loop seen three times that stands at
// `services` as it will at the idle_threshold-th.
inline bool ServiceTime::stands_as_at_the_jump(unsigned services) const
{
    unsigned period = m_loop_period;
    return period != 0 && services > 3 * period && (idle_threshold - services) % period == 0;
}

// Counts a quiet service, keeps it in the log and follows the loop the log
// forms. Returns how many quiet services there have been in a row.
inline unsigned ServiceTime::note_quiet_service(QuietKind quiet)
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
