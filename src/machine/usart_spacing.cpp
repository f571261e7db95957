#include "machine/usart_spacing.h"

#include "machine/chips/i8251.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint32_t step_write = 1u << 16;
constexpr uint32_t step_mode_byte = 1u << 17;
constexpr uint8_t usart_data_port = 0x30;
constexpr uint8_t wait_port = 0x5F;
constexpr uint32_t step_more = 0xFFFFFFFF; // stands for the steps left out of a long place

}

UsartSpacing::Step UsartSpacing::step_of(uint8_t port, bool write, uint8_t value)
{
    bool value_kept = write && port != usart_data_port && port != wait_port;
    return Step(port) << 8 | (value_kept ? value : 0) | (write ? step_write : 0);
}

std::string UsartSpacing::text_of(const std::vector<Step>& steps)
{
    std::string text;
    for (Step step : steps) {
        char part[32];
        uint8_t port = uint8_t(step >> 8);
        if (step == step_more)
            std::snprintf(part, sizeof part, "...");
        else if (!(step & step_write))
            std::snprintf(part, sizeof part, "in %02X", port);
        else if (port == usart_data_port)
            std::snprintf(part, sizeof part, "out %02X (data)", port);
        else if (port == wait_port)
            std::snprintf(part, sizeof part, "out %02X", port);
        else
            std::snprintf(part, sizeof part, "out %02X %02X%s", port, unsigned(step & 0xFF),
                (step & step_mode_byte) ? " (mode)" : "");
        if (!text.empty())
            text += ", ";
        text += part;
    }
    return text;
}

void UsartSpacing::access(Time at, uint8_t port, bool write, uint8_t value, bool mode_byte)
{
    if (!is_usart(port)) {
        // A place longer than that is far from any recovery time; what
        // it does in between is left out, so that it stays one place.
        if (m_after_write && m_steps.size() <= longest_place) {
            m_steps.push_back(m_steps.size() < longest_place ? step_of(port, write, value) : step_more);
        }
        return;
    }
    if (m_after_write) {
        m_steps.push_back(step_of(port, write, value));
        Time gap = at - m_write_at;
        auto [entry, added] = m_places.try_emplace(m_steps, Seen { m_places.size(), m_after_mode_byte });
        Seen& seen = entry->second;
        seen.smallest_gap = added ? gap : std::min(seen.smallest_gap, gap);
        ++seen.count;
        Time needed = I8251::recovery_time(m_clock_hz, m_after_mode_byte);
        if (gap < needed) {
            ++m_warning_count;
            if (m_warnings.size() < max_warnings)
                m_warnings.push_back({ at, gap, needed, text_of(m_steps) });
        }
    }
    m_after_write = write;
    m_after_mode_byte = mode_byte;
    m_write_at = at;
    m_steps.clear();
    if (write)
        m_steps.push_back(step_of(port, write, value) | (mode_byte ? step_mode_byte : 0));
}

std::vector<UsartSpacing::Place> UsartSpacing::places() const
{
    std::vector<std::pair<size_t, Place>> ordered;
    for (const auto& [steps, seen] : m_places)
        ordered.push_back({ seen.order,
            Place { text_of(steps), seen.after_mode_byte, seen.count, seen.smallest_gap,
                I8251::recovery_time(m_clock_hz, seen.after_mode_byte) } });
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Place> places;
    for (auto& entry : ordered)
        places.push_back(std::move(entry.second));
    return places;
}
