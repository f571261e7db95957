// The PC-9801's text screen as a person sees it: 80 columns, 25 rows, one
// cursor for console writes and standard output. "\r" goes back to column
// 1 without erasing, "\n" to the next row (the screen scrolls at the
// bottom), a Shift-JIS double-byte character takes two columns.
#pragma once

#include "machine/attachments.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

class Screen final : public ByteSink {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    Screen();
    void write(std::string_view bytes) override
    {
        // The status line starts each of its updates with a lone "\r", and
        // then writes its field over the same cells.
        if (m_pending_lead < 0) {
            if (bytes.size() == 1 && bytes[0] == '\r') {
                m_column = 0;
                return;
            }
            if (put_plain(bytes))
                return;
        }
        write_text(bytes);
    }
    void clear();

    // A row's bytes as stored (Shift-JIS), trailing blanks removed.
    std::string row(int index) const;
    // The rows from the first to the last that is not blank.
    std::vector<std::string> text() const;
    int cursor_row() const { return m_row; }
    int cursor_column() const { return m_column; }

private:
    // Whether each byte of two words is a plain one-cell character: 0x20
    // to 0x7F or a half-width kana (0xA0 to 0xDF), that is bit 6 or 5 set
    // and not all of bits 7, 6 and 5. Bits 6 and 5 of a byte plus 0x60 give
    // bit 7 where either is set and bit 6 where both are, so that a plain
    // byte has bit 7 of that sum and not both its bit 6 and its own bit 7.
    static bool plain_cells(uint64_t first, uint64_t last)
    {
        constexpr uint64_t bits65 = 0x6060606060606060u, bit7 = 0x8080808080808080u;
        uint64_t first_sum = (first & bits65) + bits65, last_sum = (last & bits65) + bits65;
        return (first_sum & ~(first_sum << 1 & first) & last_sum & ~(last_sum << 1 & last) & bit7) == bit7;
    }
    // A text of 8 to 16 plain one-cell characters that ends before the
    // row's last column goes in as two words; false: not such a text.
    bool put_plain(std::string_view bytes)
    {
        size_t size = bytes.size();
        if (size < 8 || size > 16 || size >= size_t(columns - m_column))
            return false;
        uint64_t first, last;
        std::memcpy(&first, bytes.data(), 8);
        std::memcpy(&last, bytes.data() + size - 8, 8);
        if (!plain_cells(first, last))
            return false;
        char* at = cell(m_row, m_column);
        std::memcpy(at, &first, 8);
        std::memcpy(at + size - 8, &last, 8);
        m_column += int(size);
        return true;
    }
    static bool single_cell(uint8_t byte);
    // Out of line, so that the lone "\r" costs no saving of registers.
    [[gnu::noinline]] void write_text(std::string_view bytes);
    size_t put_run(std::string_view bytes, size_t i);
    void put_cell(uint8_t first, int second);
    void new_line();

    char* cell(int row, int column) { return m_cells.data() + row * columns + column; }
    const char* cell(int row, int column) const { return m_cells.data() + row * columns + column; }

    // Each cell holds one byte, row after row; a double-byte character
    // fills two cells with its two bytes.
    std::array<char, rows * columns> m_cells;
    int m_row = 0;
    int m_column = 0;
    int m_pending_lead = -1;
};
