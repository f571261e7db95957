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

    ServiceTime(Clock&, const Rules&, Machine&);
    ServiceTime(const ServiceTime&) = delete;
    ServiceTime& operator=(const ServiceTime&) = delete;

    // The events in machine time; the engine owns them, so that a service's
    // entry reaches the time and the horizon without a pointer between.
    Scheduler& scheduler() { return m_scheduler; }
    const Scheduler& scheduler() const { return m_scheduler; }
    bool virtual_clock() const { return m_virtual_clock; }
    // Services entered since the machine was made, for the benchmarks.
    uint64_t services_entered() const { return m_services; }

    // A service of `cost` is entered: its time passes and what falls due in
    // it runs; at the end of a quiet run, the idle jump. Returns whether the
    // machine must look at its interrupts again (false on the common path,
    // where nothing but time passed). Unwinds with the machine's stuck()
    // past the time limit.
    bool enter(Time cost, QuietKind quiet);
    // The common path of enter() alone, for a service that changes
    // something and for a quiet one (the interrupt-flag services and the
    // wait port write it out, Pc98::flag_service): where it holds, the
    // service's time passes and a quiet one is logged; where it does not,
    // it returns false having changed nothing, and the service takes
    // enter().
    bool enter_busily(Time cost);
    bool enter_quietly(Time cost, QuietKind quiet);
    // The machine tells whether an interrupt waits to be taken (its flag is
    // set and something is requested). While one waits, the horizon stands
    // at the beginning of time: the common path of enter() then needs one
    // comparison for both, and every boundary takes the full path until the
    // interrupt is taken.
    // Out of line: it is called only where the state changes, at a few
    // boundaries a character.
    void interrupt_waits(bool waits);
    bool interrupt_waiting() const { return m_interrupt_waiting; }
    // The machine called an interrupt handler: whatever the program polled,
    // it may now see something else.
    void interrupt_taken() { m_quiet_services = 0; }
    // A program starts: no quiet run, no held catch-up.
    void restart();
    // The engine of a machine that never runs (Pc98's dormant one): every
    // service boundary takes the full path, which throws std::logic_error.
    void refuse_services();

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
    void note_real_horizon();
    void finish_entering(Time cost);
    void quiet_stop(Time cost, QuietKind quiet, unsigned services);
    void idle_after_quiet_run();
    bool loop_seen_three_times(unsigned services);
    bool loop_ends_at_jump(unsigned services);
    template<unsigned Services>
    unsigned loop_period_at() const;
    template<unsigned Services>
    uint64_t log_word_of(unsigned word) const;
    template<unsigned Services>
    bool known_loop_at() const;
    template<unsigned Services>
    void remember_loop_at();
    template<typename Look>
    static auto at_checkpoint(unsigned services, Look&& look);
    bool log_repeats(unsigned period, unsigned services) const;
    uint64_t log_word(unsigned at) const;
    bool poll_loop_waits();
    bool skip_repeated_polls(unsigned services);

    // Consecutive services that change nothing (a poll of the queues, say)
    // after which the machine lets time jump to its next event.
    static constexpr unsigned idle_threshold = 32;
    // The longest loop of quiet services that the idle jump recognises: one
    // seen three times before the jump.
    static constexpr unsigned longest_loop = (idle_threshold - 2) / 3;
    // The quiet services in a row at which the engine looks for a loop (see
    // skip_repeated_polls): where loops of 1 to 7 services stand as at the
    // jump, seen three times. A loop is looked for only there, so that
    // every other quiet service only counts and logs itself.
    static constexpr uint64_t checkpoints = (1ull << 8) | (1ull << 11) | (1ull << 16) | (1ull << 17)
        | (1ull << 20) | (1ull << 25);
    // The quiet counts at which a quiet service leaves the common path: the
    // checkpoints and the jump itself (m_quiet_stops holds them by count).
    static constexpr uint64_t quiet_stops = checkpoints | (1ull << idle_threshold);
    bool quiet_stop_at(unsigned services) const { return m_quiet_stops[services]; }
    // Service boundaries the real-time catch-up waits for an interrupt.
    static constexpr unsigned catch_up_hold_limit = 64;
    // Under the real clock the engine reads the host's clock at every
    // services_per_reading-th service (and at every one where something is
    // due or an interrupt is to be taken): a reading costs about as much as
    // a service, and the services between two readings are a few
    // microseconds of the host's time at most, nothing beside a
    // character's time on the line. There a service costs one picosecond
    // (Pc98's real-clock costs), so that the horizon stands at the next
    // reading as it stands at the next event under the virtual clock.
    static constexpr unsigned services_per_reading = 16;

    Scheduler m_scheduler;
    uint64_t m_services = 0;
    // Side by side: a service that changes something clears both at once.
    unsigned m_quiet_services = 0;
    unsigned m_empty_idles = 0;
    // The quiet services in a row, from index 1; the rest of the last word
    // that loop_period reads stays 0.
    std::array<QuietKind, idle_threshold + 8> m_quiet_log {};
    // quiet_stops as a table beside the log, indexed by the same count: a
    // quiet service's test is then one compare of a byte of the engine,
    // with no constant to keep in a register of the program's loop.
    static constexpr std::array<bool, idle_threshold + 1> quiet_stop_table = [] {
        std::array<bool, idle_threshold + 1> table {};
        for (unsigned services = 0; services <= idle_threshold; ++services)
            table[services] = (quiet_stops >> services) & 1;
        return table;
    }();
    std::array<bool, idle_threshold + 1> m_quiet_stops = quiet_stop_table;
    // The log at the last checkpoint where the loop check held (entries 1
    // to `services`, eight a word): a program's poll loop meets the same
    // checkpoint with the same services at every character, and the check
    // is then a compare of these words. What held is the same check each
    // time: the virtual clock's loop_ends_at_jump or the real clock's
    // loop_seen_three_times, as an engine's clock never changes.
    struct KnownLoop {
        unsigned services = 0;
        std::array<uint64_t, (idle_threshold + 7) / 8> words {};
    };
    KnownLoop m_known_loop;
    unsigned m_held_syncs = 0;
    Time m_next_reading = INT64_MIN; // real clock: when the services reach the next reading
    bool m_holding = false;          // the last reading held for an interrupt under way
    bool m_interrupt_waiting = false;
    bool m_refusing = false; // refuse_services
    Time m_open_horizon_limit = INT64_MIN; // the horizon's limit while no interrupt waits: the time limit
    Rules m_rules;
    Clock& m_clock;
    Machine& m_machine;
    bool m_virtual_clock;
};

inline bool ServiceTime::enter_busily(Time cost)
{
    Time end = m_scheduler.now() + cost;
    if (end >= m_scheduler.horizon()) [[unlikely]]
        return false;
    m_scheduler.step_to(end);
    ++m_services;
    m_quiet_services = 0;
    m_empty_idles = 0;
    return true;
}

inline bool ServiceTime::enter_quietly(Time cost, QuietKind quiet)
{
    unsigned services = m_quiet_services + 1;
    if (quiet_stop_at(services))
        return false;
    Time end = m_scheduler.now() + cost;
    if (end >= m_scheduler.horizon()) [[unlikely]]
        return false;
    m_scheduler.step_to(end);
    ++m_services;
    m_quiet_services = services;
    m_quiet_log[services] = quiet;
    return true;
}

// The common case is a service during which nothing happens but time
// passing: no idle jump is due, no event falls due (virtual clock) or no
// reading (real clock), and no interrupt waits (the horizon tells all). It
// takes the same steps as the full path, which handles everything else.
inline bool ServiceTime::enter(Time cost, QuietKind quiet)
{
    ++m_services;
    Time end = m_scheduler.now() + cost;
    // The horizon stands before every time while an interrupt waits.
    if (end < m_scheduler.horizon()) [[likely]] {
        if (!quiet) {
            m_quiet_services = 0;
            m_empty_idles = 0;
            m_scheduler.step_to(end);
            return false;
        }
        unsigned services = m_quiet_services + 1;
        if (!quiet_stop_at(services)) [[likely]] {
            m_quiet_services = services;
            m_quiet_log[services] = quiet;
            m_scheduler.step_to(end);
            return false;
        }
        quiet_stop(cost, quiet, services);
        return true;
    }
    enter_in_full(cost, quiet);
    return true;
}
