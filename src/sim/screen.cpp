#include "sim/screen.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace {

constexpr bool shift_jis_lead(uint8_t byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

// Bytes that take one cell of their own: no control the screen acts on and
// no lead byte.
constexpr std::array<bool, 256> single_cells = [] {
    std::array<bool, 256> table {};
    for (int byte = 0; byte < 256; ++byte)
        table[size_t(byte)] = byte != '\r' && byte != '\n' && byte != '\b' && byte != '\a' && !shift_jis_lead(uint8_t(byte));
    return table;
}();

}

Screen::Screen() { clear(); }

void Screen::clear()
{
    m_cells.fill(' ');
    m_row = 0;
    m_column = 0;
    m_pending_lead = -1;
}

void Screen::new_line()
{
    m_column = 0;
    if (++m_row == rows) {
        std::memmove(cell(0, 0), cell(1, 0), (rows - 1) * columns);
        std::memset(cell(rows - 1, 0), ' ', columns);
        m_row = rows - 1;
    }
}

void Screen::put_cell(uint8_t first, int second)
{
    int width = second >= 0 ? 2 : 1;
    // A double-byte character does not fit into the last column: it goes
    // to the start of the next row.
    if (m_column + width > columns)
        new_line();
    *cell(m_row, m_column++) = char(first);
    if (second >= 0)
        *cell(m_row, m_column++) = char(second);
    if (m_column == columns)
        new_line();
}

bool Screen::single_cell(uint8_t byte) { return single_cells[byte]; }

void Screen::write(std::string_view bytes)
{
    // The status line starts each of its updates with a lone "\r".
    if (bytes.size() == 1 && bytes[0] == '\r' && m_pending_lead < 0) {
        m_column = 0;
        return;
    }
    for (size_t i = 0; i < bytes.size();) {
        auto byte = uint8_t(bytes[i]);
        if (m_pending_lead < 0 && single_cell(byte)) {
            // A run of one-cell characters goes in as far as the row has room.
            size_t limit = std::min(bytes.size(), i + size_t(columns - m_column));
            size_t start = i;
            while (++i < limit && single_cell(uint8_t(bytes[i])))
                ;
            std::memcpy(cell(m_row, m_column), bytes.data() + start, i - start);
            m_column += int(i - start);
            if (m_column == columns)
                new_line();
            continue;
        }
        ++i;
        if (m_pending_lead >= 0) {
            put_cell(uint8_t(m_pending_lead), byte);
            m_pending_lead = -1;
            continue;
        }
        switch (byte) {
        case '\r':
            m_column = 0;
            break;
        case '\n':
            new_line();
            break;
        case '\b':
            if (m_column > 0)
                --m_column;
            break;
        case '\a':
            break;
        default:
            m_pending_lead = byte;
        }
    }
}

std::string Screen::row(int index) const
{
    if (index < 0 || index >= rows)
        throw std::out_of_range("no such screen row");
    std::string text(cell(index, 0), columns);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::vector<std::string> Screen::text() const
{
    std::vector<std::string> lines;
    for (int i = 0; i < rows; ++i)
        lines.push_back(row(i));
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}
