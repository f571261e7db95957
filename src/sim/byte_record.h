// A string that grows a byte at a time, as the device's records of what it
// read and of the file it is storing do: the bytes wait in a small block of
// its own and join the string a block at a time, so that a byte is a store
// and a count (std::string's push_back is a call, or, inlined, a growth
// path that keeps registers for itself wherever it stands).
#pragma once

#include <cstddef>
#include <string>

class ByteRecord {
public:
    void push_back(char byte)
    {
        if (m_waiting == sizeof m_block) [[unlikely]]
            settle();
        m_block[m_waiting++] = byte;
    }
    size_t size() const { return m_text.size() + m_waiting; }
    // The byte at `index`, which is below size().
    char operator[](size_t index) const
    {
        size_t settled = m_text.size();
        return index < settled ? m_text[index] : m_block[index - settled];
    }
    // Every byte so far. The reference stays the record's, and shows the
    // bytes added after it only once it is asked for again.
    const std::string& text() const
    {
        settle();
        return m_text;
    }
    // Every byte so far, handed over; the record is empty after.
    std::string take()
    {
        settle();
        std::string text = std::move(m_text);
        m_text.clear();
        return text;
    }
    void clear()
    {
        m_text.clear();
        m_waiting = 0;
    }

private:
    [[gnu::noinline]] void settle() const
    {
        m_text.append(m_block, m_waiting);
        m_waiting = 0;
    }

    mutable std::string m_text;
    mutable size_t m_waiting = 0;
    char m_block[64];
};
