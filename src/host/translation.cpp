#include "host/translation.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <libintl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TALVEK_LOCALE_DIR
#define TALVEK_LOCALE_DIR "/usr/local/share/locale"
#endif

namespace {

const char domain[] = "talvek";
const char status_line_context[] = "status line";

// The originals, as the catalogue has them (UTF-8); the program writes
// them in Shift-JIS. xgettext --from-code=UTF-8 -kN_ -kNC_:1c,2 finds them.
#define N_(text) text
#define NC_(context, text) text

struct Original {
    const char* context; // null: a message
    const char* text;
};

const Original originals[] = {
    // The usage text, a line at a time.
    { nullptr, N_("～オプションポート15によるバックアップ／全データ通信～") },
    { nullptr, N_("【構文】TALVEK モード [ファイル] [オプション]") },
    { nullptr, N_("モード") },
    { nullptr, N_("  R(ceive) : 受信処理（Zaurus→PC）") },
    { nullptr, N_("  S(end)   : 送信処理（PC→Zaurus）") },
    { nullptr, N_("ファイル") },
    { nullptr, N_("  バックアップするPC上のファイルの名前.") },
    { nullptr, N_("  拡張子を暗に省略すると「.YDR」が採られる.") },
    { nullptr, N_("  受信処理時の既定値は日付により生成[Zyymmdd.YDR]. ") },
    { nullptr, N_("  送信処理時は必須.") },
    { nullptr, N_("オプション") },
    { nullptr, N_("  /Sn : 転送スピード(BPS)") },
    { nullptr, N_("        n = 19200/9600/4800/2400/1200/600/300 [既定値=19200]") },
    { nullptr, N_("        （Zaurusのそれと合わせる）") },
    { nullptr, N_("  /Wn : 通信ウエイト(秒)") },
    { nullptr, N_("        n = 1～9 [既定値=2]") },
    { nullptr, N_("        （Zaurusのためのファイル毎の待ち合わせ時間）") },
    { nullptr, N_("【用例】") },
    { nullptr, N_("  /Pdevice : 通信ポート [既定値=%s]") },
    { nullptr, N_("  --help, -h : この説明を表示") },
    { nullptr, N_("  --version  : 版数を表示") },
    { nullptr, N_("  --list     : 通信ポートの一覧を表示") },
    { nullptr, N_("  --         : 以降の引数はすべてファイル名") },
    // The run.
    { nullptr, N_("%sに上書きしてよろしいですか(Y/N)?") },
    { nullptr, N_("受信：ＺAURUS to ＰC(%s)") },
    { nullptr, N_("送信：ＰC(%s) to ＺAURUS") },
    { nullptr, N_("%ldﾊﾞｲﾄ／%dﾌｧｲﾙ ") },
    { nullptr, N_("異常終了") },
    { nullptr, N_("完了") },
    { nullptr, N_("中断") },
    { nullptr, N_("(%.0f秒)") },
    // The status line.
    { status_line_context, NC_("status line", "受信") },
    { status_line_context, NC_("status line", "送信") },
    { status_line_context, NC_("status line", "ﾊﾞｲﾄ") },
    { status_line_context, NC_("status line", "ﾌｧｲﾙ") },
    { status_line_context, NC_("status line", "／") },
};

bool lead_byte(uint8_t byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

size_t character_length(std::string_view text, size_t at)
{
    return lead_byte(uint8_t(text[at])) && at + 1 < text.size() ? 2 : 1;
}

// UTF-8 to the program's Shift-JIS; nothing when a character has none.
std::optional<std::string> to_shift_jis(iconv_t converter, const std::string& text)
{
    std::string out(text.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* result = out.data();
    size_t out_left = out.size();
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(converter, &in, &in_left, &result, &out_left) == size_t(-1) || in_left != 0)
        return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

// The language of a locale's name: "en" of en_US.UTF-8.
std::string language_of(const std::string& name) { return name.substr(0, name.find_first_of("_.@:")); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The length of a conversion at `format[at]` ("%6ld"), 0 when there is none.
size_t conversion_length(const std::string& format, size_t at)
{
    if (format[at] != '%' || at + 1 >= format.size() || format[at + 1] == '%')
        return 0;
    size_t end = at + 1;
    while (end < format.size() && std::strchr("-+ #0123456789.hl", format[end]))
        ++end;
    return end < format.size() ? end + 1 - at : 0;
}

}

Translation::Message Translation::parse(const std::string& format, std::string translation)
{
    Message message;
    message.translation = std::move(translation);
    std::string part;
    for (size_t at = 0; at < format.size();) {
        if (size_t length = conversion_length(format, at)) {
            message.parts.push_back(part);
            part.clear();
            message.conversions.push_back(format.substr(at, length));
            at += length;
        } else if (format.compare(at, 2, "%%") == 0) {
            part += '%';
            at += 2;
        } else {
            part += format[at++];
        }
    }
    message.parts.push_back(part);
    return message;
}

bool Translation::match(const Message& message, std::string_view text, size_t& length, std::vector<std::string>& values)
{
    values.clear();
    if (!text.starts_with(message.parts[0]))
        return false;
    size_t at = message.parts[0].size();
    for (size_t i = 0; i < message.conversions.size(); ++i) {
        char kind = message.conversions[i].back();
        const std::string& next = message.parts[i + 1];
        size_t end = at;
        if (kind == 's') {
            // Up to the text that follows, or to the end of the line.
            end = next.empty() ? text.size() : text.find(next, at);
            if (end == std::string_view::npos || end == at)
                return false;
        } else if (kind == 'c') {
            if (at >= text.size())
                return false;
            end = at + 1;
        } else {
            while (end < text.size() && text[end] == ' ')
                ++end;
            if (end < text.size() && text[end] == '-')
                ++end;
            size_t digits = end;
            bool hex = kind == 'X' || kind == 'x';
            while (end < text.size() && (hex ? is_hex(text[end]) : is_digit(text[end])))
                ++end;
            if (end == digits)
                return false;
            if (kind == 'f' && end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
                for (++end; end < text.size() && is_digit(text[end]);)
                    ++end;
            }
        }
        values.emplace_back(text.substr(at, end - at));
        at = end;
        if (text.substr(at).compare(0, next.size(), next) != 0)
            return false;
        at += next.size();
    }
    length = at;
    return length > 0;
}

std::string Translation::fill(const std::string& translation, const std::vector<std::string>& values)
{
    std::string out;
    size_t next_value = 0;
    for (size_t at = 0; at < translation.size();) {
        if (size_t length = conversion_length(translation, at)) {
            if (next_value < values.size())
                out += values[next_value++];
            at += length;
        } else if (translation.compare(at, 2, "%%") == 0) {
            out += '%';
            at += 2;
        } else {
            out += translation[at++];
        }
    }
    return out;
}

std::string Translation::line(std::string_view text) const
{
    if (m_messages.empty())
        return std::string(text);
    std::string out;
    std::vector<std::string> values;
    for (size_t at = 0; at < text.size();) {
        bool found = false;
        for (const Message& message : m_messages) {
            size_t length = 0;
            if (match(message, text.substr(at), length, values)) {
                out += fill(message.translation, values);
                at += length;
                found = true;
                break;
            }
        }
        if (!found) {
            size_t length = character_length(text, at);
            out += text.substr(at, length);
            at += length;
        }
    }
    return out;
}

std::string Translation::status_line(std::string_view text) const
{
    if (m_pieces.empty())
        return std::string(text);
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const Piece* found = nullptr;
        for (const Piece& piece : m_pieces) {
            if (text.substr(at).starts_with(piece.original)) {
                found = &piece;
                break;
            }
        }
        size_t length = found ? found->original.size() : character_length(text, at);
        out += found ? std::string_view(found->translation) : text.substr(at, length);
        at += length;
    }
    return out;
}

Translation Translation::for_locale(const std::string& catalogue_dir)
{
    Translation translation;
    // The messages' locale of the environment, only for the look-ups: the
    // system's error texts stay the C library's own. (newlocale would do
    // it without touching the process's locale, but leaks under LOCPATH.)
    const char* previous = std::setlocale(LC_MESSAGES, nullptr);
    const std::string before = previous ? previous : "C";
    const char* chosen = std::setlocale(LC_MESSAGES, "");
    std::string language = chosen ? language_of(chosen) : "";
    const char* listed = std::getenv("LANGUAGE");
    std::string languages = listed && *listed ? listed : language;
    if (language.empty() || language == "C" || language == "POSIX" || language_of(languages) == "ja") {
        std::setlocale(LC_MESSAGES, before.c_str());
        return translation;
    }
    // Every language but Japanese falls back on English.
    std::optional<std::string> saved = listed ? std::optional<std::string>(listed) : std::nullopt;
    ::setenv("LANGUAGE", (languages + ":en").c_str(), 1);
    ::bindtextdomain(domain, catalogue_dir.c_str());
    ::bind_textdomain_codeset(domain, "UTF-8");
    iconv_t converter = ::iconv_open("CP932", "UTF-8");
    for (const Original& original : originals) {
        if (converter == iconv_t(-1))
            break;
        std::string key = original.context ? std::string(original.context) + '\004' + original.text : original.text;
        const char* found = ::dgettext(domain, key.c_str());
        if (found == key.c_str() || key == found)
            continue;
        std::optional<std::string> shown = to_shift_jis(converter, original.text);
        std::optional<std::string> english = to_shift_jis(converter, found);
        if (!shown || !english)
            continue;
        if (!original.context)
            translation.m_messages.push_back(parse(*shown, *english));
        else if (english->size() == shown->size())
            translation.m_pieces.push_back(Piece { *shown, *english });
    }
    if (converter != iconv_t(-1))
        ::iconv_close(converter);
    std::setlocale(LC_MESSAGES, before.c_str());
    if (saved)
        ::setenv("LANGUAGE", saved->c_str(), 1);
    else
        ::unsetenv("LANGUAGE");
    return translation;
}

std::string Translation::catalogue_dir()
{
    auto is_dir = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string dir(self, size_t(length));
        dir.erase(dir.rfind('/'));
        for (const std::string& candidate : { dir + "/locale", dir + "/../share/locale" }) {
            if (is_dir(candidate + "/en/LC_MESSAGES"))
                return candidate;
        }
    }
    return TALVEK_LOCALE_DIR;
}
