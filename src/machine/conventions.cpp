// The PC-9801's and MS-DOS's conventions for paths, text streams,
// double-byte characters and error texts.
#include "machine/attachments.h"

#include <cstring>

namespace {

// Shift-JIS lead bytes, as MS-DOS on the PC-9801 reports them.
bool shift_jis_lead_byte(uint8_t byte)
{
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

std::string c_library_error_text(int error)
{
    return std::strerror(error);
}

}

SystemConventions pc98_conventions()
{
    SystemConventions conventions;
    conventions.text_crlf = true;
    conventions.path_rules = PathRules { "\\/", '\\', true, 80, 65, 8, 4, false, 0 };
    conventions.command_line_rules = CommandLineRules { false, nullptr };
    conventions.lead_byte = shift_jis_lead_byte;
    conventions.error_text = c_library_error_text;
    return conventions;
}
