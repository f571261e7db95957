#include "machine/host/text_codec.h"

#include <cctype>
#include <langinfo.h>

namespace {

const char replacement[] = "\xEF\xBF\xBD"; // U+FFFD

bool lead_byte(uint8_t byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }
bool trail_byte(uint8_t byte) { return byte >= 0x40 && byte <= 0xFC && byte != 0x7F; }
bool half_width_kana(uint8_t byte) { return byte >= 0xA1 && byte <= 0xDF; }
bool continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of a well-formed UTF-8 sequence of three or four bytes at the
// start of `text`: 0 when it is none, -1 when `text` ends inside what may
// still become one.
int utf8_sequence(std::string_view text)
{
    auto byte = [&](size_t i) { return uint8_t(text[i]); };
    uint8_t first = byte(0);
    int length;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0)
            low = 0xA0;
        if (first == 0xED)
            high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0)
            low = 0x90;
        if (first == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (size_t(i) >= text.size())
            return -1;
        uint8_t next = byte(size_t(i));
        bool fits = i == 1 ? (next >= low && next <= high) : continuation(next);
        if (!fits)
            return 0;
    }
    return length;
}

}

bool locale_is_shift_jis()
{
    std::string name;
    for (const char* c = nl_langinfo(CODESET); c && *c; ++c) {
        if (*c != '-' && *c != '_')
            name += char(std::toupper(static_cast<unsigned char>(*c)));
    }
    return name == "SHIFTJIS" || name == "SJIS" || name == "CP932" || name == "WINDOWS31J" || name == "MSKANJI";
}

TextCodec::TextCodec(bool shift_jis_host)
    : m_identity(shift_jis_host)
{
    if (!m_identity)
        m_iconv = iconv_open("UTF-8", "CP932");
}

TextCodec::~TextCodec()
{
    if (m_iconv != iconv_t(-1))
        iconv_close(m_iconv);
}

size_t TextCodec::character_length(std::string_view text, bool at_end, bool& utf8) const
{
    utf8 = false;
    uint8_t first = uint8_t(text[0]);
    if (first < 0x80 || half_width_kana(first))
        return 1;
    int sequence = utf8_sequence(text);
    if (sequence < 0 && !at_end)
        return 0;
    if (sequence > 0) {
        utf8 = true;
        return size_t(sequence);
    }
    if (lead_byte(first)) {
        if (text.size() < 2)
            return at_end ? 1 : 0;
        return trail_byte(uint8_t(text[1])) ? 2 : 1;
    }
    return 1;
}

void TextCodec::append_shift_jis(std::string& out, std::string_view character)
{
    uint8_t first = uint8_t(character[0]);
    if (first < 0x80) {
        out += character;
        return;
    }
    bool whole = half_width_kana(first) || (character.size() == 2 && lead_byte(first));
    if (whole && m_iconv != iconv_t(-1)) {
        char buffer[8];
        char* in = const_cast<char*>(character.data());
        size_t in_left = character.size();
        char* result = buffer;
        size_t out_left = sizeof buffer;
        iconv(m_iconv, nullptr, nullptr, nullptr, nullptr);
        if (iconv(m_iconv, &in, &in_left, &result, &out_left) != size_t(-1) && in_left == 0) {
            out.append(buffer, size_t(result - buffer));
            return;
        }
    }
    out += replacement;
}

std::string TextCodec::convert(std::string_view bytes)
{
    if (m_identity)
        return std::string(bytes);
    std::string text = m_pending;
    text += bytes;
    m_pending.clear();
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::string_view rest(text);
    while (!rest.empty()) {
        bool utf8 = false;
        size_t length = character_length(rest, false, utf8);
        if (length == 0) {
            m_pending = std::string(rest);
            break;
        }
        if (utf8)
            out += rest.substr(0, length);
        else
            append_shift_jis(out, rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return out;
}

std::string TextCodec::finish()
{
    std::string out;
    std::string_view rest(m_pending);
    while (!rest.empty()) {
        bool utf8 = false;
        size_t length = character_length(rest, true, utf8);
        if (utf8)
            out += rest.substr(0, length);
        else
            append_shift_jis(out, rest.substr(0, length));
        rest.remove_prefix(length);
    }
    m_pending.clear();
    return out;
}
