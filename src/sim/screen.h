// The PC-9801's text screen as a person sees it: 80 columns, 25 rows, one
// cursor for console writes and standard output. "\r" goes back to column
// 1 without erasing, "\n" to the next row (the screen scrolls at the
// bottom), a Shift-JIS double-byte character takes two columns.
#pragma once

#include "machine/attachments.h"

#include <array>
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
        // The status line starts each of its updates with a lone "\r".
        if (bytes.size() == 1 && bytes[0] == '\r' && m_pending_lead < 0)
            m_column = 0;
        else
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
