#include "host/text_codec.h"

#include <algorithm>
#include <cctype>
#include <langinfo.h>

namespace {

const char utf8_replacement[] = "\xEF\xBF\xBD"; // U+FFFD
const char geta_mark[] = "\x81\xAC";              // 〓, the replacement of Japanese text

// Characters of each kind in the program's texts: kanji, kana, full-width
// and half-width forms, the bar's squares.
const char* const probe[] = { "\x8E\xF3", "\x90\x4D", "\x82\xA0", "\x81\x5E", "\x81\xA1", "\xCA" };

std::string normalized(const std::string& name)
{
    std::string out;
    for (char c : name) {
        if (c != '-' && c != '_')
            out += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// `character` (Shift-JIS) in the set of `converter`; false when it has none.
bool convert_one(iconv_t converter, std::string_view character, std::string& out)
{
    char buffer[16];
    char* in = const_cast<char*>(character.data());
    size_t in_left = character.size();
    char* result = buffer;
    size_t out_left = sizeof buffer;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &in, &in_left, &result, &out_left) == size_t(-1) || in_left != 0)
        return false;
    // A stateful set (ISO-2022-JP) goes back to its initial state.
    if (iconv(converter, nullptr, nullptr, &result, &out_left) == size_t(-1))
        return false;
    out.append(buffer, size_t(result - buffer));
    return true;
}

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

bool is_shift_jis(const std::string& charset)
{
    std::string name = normalized(charset);
    return name == "SHIFTJIS" || name == "SJIS" || name == "CP932" || name == "WINDOWS31J" || name == "MSKANJI";
}

std::string charset_for_codeset(const std::string& codeset)
{
    std::string name = normalized(codeset);
    if (is_shift_jis(codeset))
        return "SHIFT_JIS";
    if (name == "UTF8")
        return "UTF-8";
    if (name == "EUCJP" || name == "UJIS" || name == "EUCJPMS")
        return "EUC-JP-MS";
    // Any other set that has the program's characters, or some of them.
    iconv_t converter = codeset.empty() ? iconv_t(-1) : iconv_open(codeset.c_str(), "CP932");
    if (converter == iconv_t(-1))
        return "UTF-8";
    bool has_some = false;
    for (const char* character : probe) {
        std::string ignored;
        has_some = has_some || convert_one(converter, character, ignored);
    }
    iconv_close(converter);
    return has_some ? codeset : "UTF-8";
}

std::string host_charset()
{
    const char* codeset = nl_langinfo(CODESET);
    return charset_for_codeset(codeset ? codeset : "");
}

TextCodec::TextCodec(const std::string& charset)
    : m_identity(is_shift_jis(charset))
    , m_utf8(normalized(charset) == "UTF8")
{
    if (m_identity)
        return;
    m_iconv = iconv_open(charset.c_str(), "CP932");
    if (m_iconv == iconv_t(-1) || !convert_one(m_iconv, geta_mark, m_replacement))
        m_replacement = m_utf8 ? utf8_replacement : "?";
    if (m_utf8)
        m_replacement = utf8_replacement;
}

TextCodec::~TextCodec()
{
    if (m_iconv != iconv_t(-1))
        iconv_close(m_iconv);
}

void TextCodec::keep_as_typed(const std::vector<std::string>& texts)
{
    for (const std::string& text : texts) {
        for (size_t at = 0; at < text.size();) {
            if (uint8_t(text[at]) < 0x80) {
                ++at;
                continue;
            }
            size_t end = at;
            while (end < text.size() && uint8_t(text[end]) >= 0x80)
                ++end;
            m_typed.push_back(text.substr(at, end - at));
            at = end;
        }
    }
    std::sort(m_typed.begin(), m_typed.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    m_typed.erase(std::unique(m_typed.begin(), m_typed.end()), m_typed.end());
}

size_t TextCodec::character_length(std::string_view text, bool at_end, bool& as_is) const
{
    as_is = false;
    uint8_t first = uint8_t(text[0]);
    if (first < 0x80)
        return 1;
    for (const std::string& typed : m_typed) {
        if (text.starts_with(typed)) {
            as_is = true;
            return typed.size();
        }
    }
    if (half_width_kana(first))
        return 1;
    int sequence = m_utf8 ? utf8_sequence(text) : 0;
    if (sequence < 0 && !at_end)
        return 0;
    if (sequence > 0) {
        as_is = true;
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
    if (!whole || m_iconv == iconv_t(-1) || !convert_one(m_iconv, character, out))
        out += m_replacement;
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
        bool as_is = false;
        size_t length = character_length(rest, false, as_is);
        if (length == 0) {
            m_pending = std::string(rest);
            break;
        }
        if (as_is)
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
        bool as_is = false;
        size_t length = character_length(rest, true, as_is);
        if (as_is)
            out += rest.substr(0, length);
        else
            append_shift_jis(out, rest.substr(0, length));
        rest.remove_prefix(length);
    }
    m_pending.clear();
    return out;
}
