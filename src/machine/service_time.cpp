#include "machine/service_time.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace {

// Idle jumps in a row with nothing scheduled after which a program counts
// as waiting forever.
constexpr unsigned stuck_after_empty_idles = 100000;

}

ServiceTime::ServiceTime(Clock& clock, const Rules& rules, Machine& machine)
    : m_rules(rules)
    , m_clock(clock)
    , m_machine(machine)
    , m_virtual_clock(clock.is_virtual())
{
    if (m_virtual_clock) {
        m_open_horizon_limit = rules.time_limit == INT64_MAX ? INT64_MAX : rules.time_limit + 1;
        m_scheduler.set_horizon_limit(m_open_horizon_limit);
    }
}

void ServiceTime::restart()
{
    m_quiet_services = 0;
    m_empty_idles = 0;
    m_held_syncs = 0;
    m_holding = false;
    if (!m_virtual_clock) {
        // The next service reads the host's clock.
        m_next_reading = m_scheduler.now();
        note_real_horizon();
    }
}

void ServiceTime::refuse_services()
{
    m_refusing = true;
    m_open_horizon_limit = INT64_MIN;
    m_scheduler.set_horizon_limit(INT64_MIN);
}

// Under the real clock: the horizon stands at the next reading, before
// every time while an interrupt waits, and at the next event unless the
// last reading held the events for an interrupt under way.
[[gnu::noinline]] void ServiceTime::interrupt_waits(bool waits)
{
    m_interrupt_waiting = waits;
    if (m_virtual_clock)
        m_scheduler.set_horizon_limit(waits ? INT64_MIN : m_open_horizon_limit);
    else
        note_real_horizon();
}

void ServiceTime::note_real_horizon()
{
    m_scheduler.set_horizon_limit(m_interrupt_waiting ? INT64_MIN : m_next_reading, !m_holding);
}

// The service's own time, after what it waited for.
inline void ServiceTime::finish_entering(Time cost)
{
    if (m_virtual_clock) {
        if (m_scheduler.advance_to(m_scheduler.now() + cost))
            m_quiet_services = 0;
        check_time_limit();
    }
}

// A quiet service at the idle_threshold-th quiet service in a row, or at a
// checkpoint: nothing falls due in its time, no interrupt waits and, under
// the real clock, no reading of the host's clock is due (the horizon tells
// all): the host's clock is read by the wait, if any, or at the next
// reading.
[[gnu::noinline]] void ServiceTime::quiet_stop(Time cost, QuietKind quiet, unsigned services)
{
    if (services >= idle_threshold) {
        m_quiet_services = 0;
        idle_after_quiet_run();
        finish_entering(cost);
        return;
    }
    m_quiet_services = services;
    m_quiet_log[services] = quiet;
    // Its time passes first: a skip starts from there.
    m_scheduler.step_to(m_scheduler.now() + cost);
    if (!m_virtual_clock) {
        if (poll_loop_waits())
            idle_after_quiet_run();
        return;
    }
    if (!skip_repeated_polls(services))
        return;
    // This service is the one at which the idle jump falls.
    m_quiet_services = 0;
    idle();
    finish_entering(cost);
}

// Out of line, so that the common path stays small where it is inlined.
[[gnu::noinline]] void ServiceTime::enter_in_full(Time cost, QuietKind quiet)
{
    if (m_refusing) [[unlikely]]
        throw std::logic_error("no machine to run on");
    if (!m_virtual_clock)
        sync_real_time();
    if (!quiet) {
        m_quiet_services = 0;
        m_empty_idles = 0;
    } else if (++m_quiet_services >= idle_threshold) {
        m_quiet_services = 0;
        idle_after_quiet_run();
    } else {
        m_quiet_log[m_quiet_services] = quiet;
        if (!m_virtual_clock && (checkpoints >> m_quiet_services) & 1 && poll_loop_waits())
            idle_after_quiet_run();
    }
    finish_entering(cost);
}

// The idle at the end of a run of quiet services. Under the real clock what
// the host's sources brought at the reading this service made (a press of
// STOP once the line has died, a key) is the program's to take first: the
// wait would be for the machine's next event, and with none scheduled and
// the source done, nothing would end it.
void ServiceTime::idle_after_quiet_run()
{
    if (!m_virtual_clock && m_machine.something_for_the_program())
        return;
    idle();
}

// Under the real clock the host's time passes by itself, and a poll loop
// that the virtual clock would skip (see skip_repeated_polls) waits for the
// machine's next event at once, which the host's line or terminal may
// bring forward. Only for a loop seen three times, and only with an event
// to wait for: quiet services with nothing scheduled may be taking entries
// from a queue, and wait at the idle_threshold-th as before.
bool ServiceTime::poll_loop_waits()
{
    if (!m_scheduler.next_time() || !loop_seen_three_times(m_quiet_services))
        return false;
    m_quiet_services = 0;
    return true;
}

// Eight entries of the log from `at`, the first in the lowest byte.
inline uint64_t ServiceTime::log_word(unsigned at) const
{
    uint64_t word = 0;
    std::memcpy(&word, &m_quiet_log[at], sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

// Whether entries 1 + period to `services` of the log repeat those from 1,
// eight at a time.
inline bool ServiceTime::log_repeats(unsigned period, unsigned services) const
{
    unsigned length = services - period;
    for (unsigned k = 0; k < length; k += 8) {
        uint64_t differ = log_word(1 + period + k) ^ log_word(1 + k);
        if (length - k < 8)
            differ &= (uint64_t(1) << (8 * (length - k))) - 1;
        if (differ != 0)
            return false;
    }
    return true;
}

// loop_period with the count as a constant.
template<unsigned Services>
unsigned ServiceTime::loop_period_at() const
{
    for (unsigned period = 1; 3 * period < Services; ++period) {
        if (!log_repeats(period, Services))
            continue;
        for (unsigned i = 1; i <= period; ++i)
            if (m_quiet_log[i] < quiet_flag_first)
                return 0;
        return period;
    }
    return 0;
}

// Calls `look` with the checkpoint's count as a constant (none at other
// counts: it is called only at the checkpoints).
template<typename Look>
auto ServiceTime::at_checkpoint(unsigned services, Look&& look)
{
    static_assert(checkpoints == ((1ull << 8) | (1ull << 11) | (1ull << 16) | (1ull << 17) | (1ull << 20) | (1ull << 25)));
    switch (services) {
    case 8: return look.template operator()<8>();
    case 11: return look.template operator()<11>();
    case 16: return look.template operator()<16>();
    case 17: return look.template operator()<17>();
    case 20: return look.template operator()<20>();
    case 25: return look.template operator()<25>();
    default: return decltype(look.template operator()<8>()) {};
    }
}

// Word `word` of the log's entries 1 to Services, eight entries a word,
// the last word's entries past Services cleared.
template<unsigned Services>
uint64_t ServiceTime::log_word_of(unsigned word) const
{
    uint64_t entries = log_word(1 + 8 * word);
    unsigned left = Services - 8 * word;
    if (left < 8)
        entries &= (uint64_t(1) << (8 * left)) - 1;
    return entries;
}

template<unsigned Services>
bool ServiceTime::known_loop_at() const
{
    if (m_known_loop.services != Services)
        return false;
    for (unsigned word = 0; 8 * word < Services; ++word)
        if (log_word_of<Services>(word) != m_known_loop.words[word])
            return false;
    return true;
}

template<unsigned Services>
void ServiceTime::remember_loop_at()
{
    m_known_loop.services = Services;
    for (unsigned word = 0; 8 * word < Services; ++word)
        m_known_loop.words[word] = log_word_of<Services>(word);
}

// Whether the first `services` quiet services repeat a loop seen three
// times (the last need not close it), made of interrupt-flag services only:
// loop_period_at finds the shortest (of at most (services - 1) / 3
// services, which is never more than longest_loop). A shorter loop is a
// loop of every longer one it divides, so the first period that repeats is
// the shortest. Every entry repeats one of the loop's first, so those
// alone tell whether it is made of interrupt-flag services. Looked for
// only at the checkpoints, each with its count as a constant: the compares
// are then a few words of fixed length and mask, and none where the log is
// the one the last check held for.
bool ServiceTime::loop_seen_three_times(unsigned services)
{
    return at_checkpoint(services, [this]<unsigned At>() {
        if (known_loop_at<At>())
            return true;
        if (loop_period_at<At>() == 0)
            return false;
        remember_loop_at<At>();
        return true;
    });
}

// The same, and only where the jump falls in that loop as it would at the
// idle_threshold-th service: the rest up to it is whole loops.
bool ServiceTime::loop_ends_at_jump(unsigned services)
{
    return at_checkpoint(services, [this]<unsigned At>() {
        if (known_loop_at<At>())
            return true;
        // The loop lengths that divide the services left up to the jump.
        constexpr uint32_t whole = [] {
            uint32_t lengths = 0;
            for (unsigned period = 1; period <= longest_loop; ++period)
                if ((idle_threshold - At) % period == 0)
                    lengths |= uint32_t(1) << period;
            return lengths;
        }();
        unsigned period = loop_period_at<At>();
        if (period == 0 || ((whole >> period) & 1) == 0)
            return false;
        remember_loop_at<At>();
        return true;
    });
}

// A program that polls (the queues, say) repeats the same few quiet
// services until an event changes what it sees; the idle jump then comes
// at the idle_threshold-th of them. Once the quiet services since the last
// change form a loop seen three times (two are not enough to tell a loop
// from a prefix that happens to repeat), the rest up to the jump would be
// more of the same: the machine passes their time at once and takes the
// jump at this service, when it stands where the jump would fall in the
// loop and no event falls due in the time left out. Where in the loop the
// machine takes the skip changes nothing but how many services it runs
// (the checkpoints). Only interrupt-flag
// services make such a loop: they change nothing but the flag, which the
// loop sets the same way each time, and all cost costs.interrupt_flag.
//
// This holds only because no loop made only of interrupt-flag services
// counts its passes: one that gave up after so many polls would see fewer
// of them. The machine-time test runs whole transfers with and without the
// skip and compares them; a loop that counts its passes makes them differ.
bool ServiceTime::skip_repeated_polls(unsigned services)
{
    if (!m_rules.skip_repeated_polls)
        return false;
    // The time of the services after this one, up to the one of the jump.
    Time jump_at = m_scheduler.now() + Time(idle_threshold - 1 - services) * m_rules.interrupt_flag_cost;
    if (jump_at >= m_scheduler.horizon()) // an event falls due first, or the time limit (no interrupt waits here)
        return false;
    // A loop seen three times that stands as it will at the
    // idle_threshold-th service.
    if (!loop_ends_at_jump(services))
        return false;
    m_scheduler.pass_to(jump_at);
    return true;
}

// The machine catches up with the host's clock event by event, and holds
// while an interrupt is requested or in service: a host that was held up
// (another process, a page fault) then serves each character in its turn,
// as the PC-9801 would have, instead of letting them overrun each other in
// the USART. A program that keeps interrupts off that long would lose them
// on the PC-9801 too: after a number of service boundaries the catch-up
// goes on.
void ServiceTime::sync_real_time()
{
    if (m_virtual_clock)
        return;
    Time target = m_clock.now();
    for (;;) {
        if (m_machine.interrupt_under_way()) {
            // Counted in service boundaries: the services up to the next
            // reading hold as well.
            m_held_syncs += services_per_reading;
            m_holding = m_held_syncs < catch_up_hold_limit;
            break;
        }
        m_held_syncs = 0;
        m_holding = false;
        if (!m_scheduler.due_by(target))
            break;
        m_scheduler.run_next(target);
        m_quiet_services = 0;
    }
    // Nothing is due by the target unless the catch-up holds.
    if (!m_holding)
        m_scheduler.pass_to(target);
    m_next_reading = m_scheduler.now() + services_per_reading;
    note_real_horizon();
}

void ServiceTime::check_time_limit()
{
    if (m_scheduler.now() > m_rules.time_limit)
        m_machine.stuck("the machine ran past its time limit");
}

// Nothing the program does changes anything until the next event: let
// time pass until then.
void ServiceTime::idle()
{
    if (m_virtual_clock) {
        // Events that raise nothing the program could notice (a character
        // still on its way, say) need no poll in between. Time stays within
        // its limit here: no event past it runs, and every service before
        // this one ended within it.
        if (m_scheduler.run_next(m_rules.time_limit)) {
            while (!m_machine.something_for_the_program() && m_scheduler.run_next(m_rules.time_limit)) {
            }
            return;
        }
        // Nothing is scheduled, so time has nothing to bring. Quiet services
        // may still be making progress the machine cannot see (taking
        // entries from a queue, say): the program counts as stuck only when
        // it goes on doing nothing else for a long while.
        if (++m_empty_idles > stuck_after_empty_idles)
            m_machine.stuck("the program waits and nothing is left to happen");
        return;
    }
    auto next = m_scheduler.next_time();
    m_clock.wait(next ? *next : -1);
    sync_real_time();
}
