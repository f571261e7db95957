// The last text written to the console, to tell a write that changes
// nothing. The status line's texts are short: they are kept in place, a
// longer one in a string of its own.
#pragma once

#include "machine/short_copy.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

class LastText {
public:
    bool same(std::string_view text) const
    {
        return text.size() == m_size && same_short(data(), text.data(), m_size);
    }
    void take(std::string_view text)
    {
        m_size = text.size();
        // The status line's lone "\r" first.
        if (m_size == 1) {
            m_short[0] = text[0];
            return;
        }
        if (m_size == 0)
            return;
        if (m_size <= sizeof m_short)
            copy_short(m_short, text.data(), m_size);
        else
            m_long.assign(text);
    }
    void clear() { m_size = 0; }

private:
    const char* data() const { return m_size <= sizeof m_short ? m_short : m_long.data(); }

    size_t m_size = 0;
    char m_short[96];
    std::string m_long;
};
