// The program's texts in the language of the locale, through GNU gettext
// (the "talvek" catalogue): the program writes its Japanese texts byte for
// byte as ever, and the host shows each one's translation in their place
// on the terminal and the standard streams. Under a Japanese locale, and
// where no catalogue applies (C, POSIX, a locale that is not there), the
// original stays. A language without a catalogue of its own gets the
// English one.
//
// Two kinds of text are known, each by its original:
// - messages: formats of the program's texts ("%sに上書き..."), matched
//   anywhere in a line of a stream, their values taken over as written;
// - status-line pieces ("受信", "ﾊﾞｲﾄ"), matched in the status line as
//   the screen holds it. Their translation keeps their width in columns,
//   so the line's rewrites and its clearing stay where the program put
//   them; a translation of another width is not used.
// Everything is looked up once, when the translation is made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class Translation {
public:
    // None: every text as the program writes it.
    Translation() = default;
    // For the locale of the environment (LC_ALL, LC_MESSAGES, LANG and
    // LANGUAGE, as gettext reads them), with the catalogues under
    // `catalogue_dir` (<dir>/<language>/LC_MESSAGES/talvek.mo). Never fails:
    // no catalogue found is no translation. It sets LC_MESSAGES and
    // LANGUAGE for its look-ups and puts them back: call it before any
    // thread is started.
    static Translation for_locale(const std::string& catalogue_dir);
    // Where talvek's catalogues are: beside the program in its build tree
    // (locale/), else under the prefix it was installed in.
    static std::string catalogue_dir();

    bool active() const { return !m_messages.empty() || !m_pieces.empty(); }

    // A line of a stream (Shift-JIS, without its line end) with each
    // message in it translated. Values a message quotes pass unchanged.
    std::string line(std::string_view text) const;
    // The status line as the screen holds it, its pieces translated.
    std::string status_line(std::string_view text) const;

private:
    struct Message {
        std::vector<std::string> parts; // literal text between the conversions
        std::vector<std::string> conversions;
        std::string translation;        // with the same conversions, in order
    };
    struct Piece {
        std::string original;
        std::string translation;
    };
    // Whether `message` matches `text` from its start; its length and the
    // values of its conversions.
    static bool match(const Message& message, std::string_view text, size_t& length, std::vector<std::string>& values);
    static std::string fill(const std::string& translation, const std::vector<std::string>& values);
    static Message parse(const std::string& format, std::string translation);

    std::vector<Message> m_messages;
    std::vector<Piece> m_pieces;
};
