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
    // The same for a text with 16 bytes to read from its start whatever its
    // length (a kept format's own, format_short): one move where it is
    // that short.
    void take_padded(std::string_view text)
    {
        if (text.size() > 16) {
            take(text);
            return;
        }
        m_size = text.size();
        std::memcpy(m_short, text.data(), 16);
    }
    void clear() { m_size = 0; }

private:
    const char* data() const { return m_size <= sizeof m_short ? m_short : m_long.data(); }

    size_t m_size = 0;
    char m_short[96];
    std::string m_long;
};
