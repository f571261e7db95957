// The 8251A's recovery time, watched on the bus of a model whose 8251A
// runs on a given CLK: every access that follows a write to the chip
// sooner than the chip's recovery time after it is a warning, told with
// the program's place (the port accesses from the write to it). Nothing the
// machine does changes: the watch only looks.
#pragma once

#include "machine/scheduler.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class UsartSpacing {
public:
    // 8251A clocks of PC-9801 models: most of them, and later ones with a
    // faster compatible part.
    static constexpr uint32_t clock_most_models = 2'457'600;
    static constexpr uint32_t clock_later_models = 9'830'400;

    explicit UsartSpacing(uint32_t clock_hz)
        : m_clock_hz(clock_hz)
    {
    }

    // Every port access, in order, at its time. `mode_byte`: a write to the
    // control port that the chip takes as its mode byte.
    void access(Time at, uint8_t port, bool write, uint8_t value, bool mode_byte);

    // The port accesses from a write to the 8251A up to the next access to
    // it ("out 32 00, out 5F, out 5F, out 32 00"; data and values read are
    // left out), with the spacing seen there.
    struct Place {
        std::string accesses;
        bool after_mode_byte = false;
        uint64_t count = 0;
        Time smallest_gap = 0;
        Time needed = 0; // at this watch's clock
    };
    // An access closer to the write before it than the chip's recovery time.
    struct Warning {
        Time at = 0;
        Time gap = 0;
        Time needed = 0;
        std::string place;
    };

    uint32_t clock_hz() const { return m_clock_hz; }
    // Every place seen, in the order first seen.
    std::vector<Place> places() const;
    // Warnings in the order they came; after the first max_warnings only
    // the places' counts go on.
    const std::vector<Warning>& warnings() const { return m_warnings; }
    uint64_t warning_count() const { return m_warning_count; }
    static constexpr size_t max_warnings = 1000;
    // Accesses of a place kept before the 8251A's next one.
    static constexpr size_t longest_place = 12;

private:
    // One access of a place: port, direction and (for other than data) value.
    using Step = uint32_t;
    static bool is_usart(uint8_t port) { return port == 0x30 || port == 0x32; }
    static Step step_of(uint8_t port, bool write, uint8_t value);
    static std::string text_of(const std::vector<Step>& steps);

    struct Seen {
        size_t order;
        bool after_mode_byte;
        uint64_t count = 0;
        Time smallest_gap = 0;
    };

    uint32_t m_clock_hz;
    bool m_after_write = false; // the last access to the 8251A was a write
    bool m_after_mode_byte = false;
    Time m_write_at = 0;
    std::vector<Step> m_steps; // since that write
    std::map<std::vector<Step>, Seen> m_places;
    std::vector<Warning> m_warnings;
    uint64_t m_warning_count = 0;
};
