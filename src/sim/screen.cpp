#include "sim/screen.h"

#include "machine/short_copy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace {

constexpr bool shift_jis_lead(uint8_t byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

// Bytes that take one cell of their own: no control the screen acts on and
// no lead byte.
constexpr std::array<uint8_t, 256> single_cells = [] {
    std::array<uint8_t, 256> table {};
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

// A run of one-cell characters that begins with the one at `i` goes in as
// far as the row has room; returns where it ends. Four bytes are tested at a
// time while four are left.
size_t Screen::put_run(std::string_view bytes, size_t i)
{
    size_t limit = std::min(bytes.size(), i + size_t(columns - m_column));
    const auto* text = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t end = i + 1;
    while (end + 4 <= limit
        && (single_cells[text[end]] & single_cells[text[end + 1]] & single_cells[text[end + 2]] & single_cells[text[end + 3]]))
        end += 4;
    while (end < limit && single_cells[text[end]])
        ++end;
    copy_short(cell(m_row, m_column), bytes.data() + i, end - i);
    m_column += int(end - i);
    if (m_column == columns)
        new_line();
    return end;
}

void Screen::write_text(std::string_view bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        auto byte = uint8_t(bytes[i]);
        if (m_pending_lead < 0 && single_cell(byte)) {
            i = put_run(bytes, i);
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
