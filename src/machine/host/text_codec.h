// The program's texts are Shift-JIS (code page 932). A host shows them in
// UTF-8, or byte for byte where its locale is Shift-JIS itself.
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

// Whether the locale's character set (LC_CTYPE, as set from the
// environment) is Shift-JIS or code page 932.
bool locale_is_shift_jis();

// Shift-JIS to UTF-8, one stream at a time: a character cut at the end of
// one write is finished with the next. Text that is already well-formed
// UTF-8 of three or four bytes (a path the user typed, in a UTF-8 locale)
// passes unchanged: no character of the program's own texts begins such a
// sequence.
class TextCodec {
public:
    explicit TextCodec(bool shift_jis_host);
    ~TextCodec();
    TextCodec(const TextCodec&) = delete;
    TextCodec& operator=(const TextCodec&) = delete;

    std::string convert(std::string_view bytes);
    // What a character left incomplete at the end of the stream becomes.
    std::string finish();
    bool converting() const { return !m_identity; }

private:
    // Bytes that make up the character at the start of `text`, or 0 when
    // more bytes are needed to tell; sets `utf8` when they pass unchanged.
    size_t character_length(std::string_view text, bool at_end, bool& utf8) const;
    void append_shift_jis(std::string& out, std::string_view character);

    bool m_identity;
    iconv_t m_iconv = iconv_t(-1);
    std::string m_pending;
};
