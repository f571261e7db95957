#include "machine/host/host_conventions.h"

#include <cstring>

namespace {

bool shift_jis_lead_byte(uint8_t byte)
{
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

std::string c_library_error_text(int error) { return std::strerror(error); }

}

SystemConventions host_conventions(bool shift_jis_locale)
{
    SystemConventions conventions;
    conventions.text_crlf = false;
    // No limits of the system's own: the program's buffers set them.
    conventions.path_rules = PathRules { "/", '/', false, 0, 0, 0, 0 };
    conventions.lead_byte = shift_jis_locale ? shift_jis_lead_byte : nullptr;
    conventions.error_text = c_library_error_text;
    return conventions;
}
