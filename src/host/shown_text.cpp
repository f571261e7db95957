#include "host/shown_text.h"

std::string escape_controls(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        unsigned byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            shown += '\\';
            shown += char('0' + (byte >> 6));
            shown += char('0' + ((byte >> 3) & 7));
            shown += char('0' + (byte & 7));
        } else {
            shown += c;
        }
    }
    return shown;
}
