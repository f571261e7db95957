// The program's texts are Shift-JIS (code page 932). A host shows them in
// its locale's character set where that set has Japanese characters
// (UTF-8, EUC-JP, Shift-JIS itself, byte for byte), else in UTF-8 (the C
// and POSIX locales, Latin sets).
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>
#include <vector>

// The character set, as iconv names it, for text shown under the locale
// (LC_CTYPE, as set from the environment).
std::string host_charset();
// The same for a locale's own name of its set (nl_langinfo(CODESET)).
// EUC-JP is written as EUC-JP-MS, which gives code page 932's variants
// (～, －, ∥) the JIS codes that an EUC-JP terminal shows.
std::string charset_for_codeset(const std::string& codeset);
// Whether text in `charset` is the program's Shift-JIS byte for byte.
bool is_shift_jis(const std::string& charset);

// Shift-JIS to the host's set, one stream at a time: a character cut at the
// end of one write is finished with the next; a character the set does not
// have is shown as U+FFFD in UTF-8, 〓 in a Japanese set. What the user
// typed (the arguments, in the locale's set) passes unchanged where the
// program's text quotes it; under UTF-8 so does any well-formed UTF-8 of
// three or four bytes: no character of the program's own texts begins such
// a sequence.
class TextCodec {
public:
    explicit TextCodec(const std::string& charset);
    ~TextCodec();
    TextCodec(const TextCodec&) = delete;
    TextCodec& operator=(const TextCodec&) = delete;

    // The texts the user typed; only their bytes beyond ASCII matter.
    void keep_as_typed(const std::vector<std::string>& texts);

    std::string convert(std::string_view bytes);
    // What a character left incomplete at the end of the stream becomes.
    std::string finish();
    bool converting() const { return !m_identity; }

private:
    // Bytes that make up the character at the start of `text`, or 0 when
    // more bytes are needed to tell; sets `as_is` when they pass unchanged.
    size_t character_length(std::string_view text, bool at_end, bool& as_is) const;
    void append_shift_jis(std::string& out, std::string_view character);

    bool m_identity;
    bool m_utf8;
    iconv_t m_iconv = iconv_t(-1);
    std::string m_replacement;
    std::vector<std::string> m_typed; // runs of bytes beyond ASCII, longest first
    std::string m_pending;
};
