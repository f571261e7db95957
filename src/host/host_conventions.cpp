#include "host/host_conventions.h"

#include "host/posix_disk.h"

#include <climits>
#include <cstring>

namespace {

bool shift_jis_lead_byte(uint8_t byte)
{
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// The C library's texts, and the host's own for failures beyond errno.
std::string host_system_error_text(int error)
{
    if (const char* own = host_error_text(error))
        return own;
    return std::strerror(error);
}

// The usage text's lines for the host's own arguments, in its style.
const char host_usage_lines[] =
    "  --help, -h : \x82\xB1\x82\xCC\x90\xE0\x96\xBE\x82\xF0\x95\x5C\x8E\xA6\n" //   --help, -h : この説明を表示
    "  --version  : \x94\xC5\x90\x94\x82\xF0\x95\x5C\x8E\xA6\n" //   --version  : 版数を表示
    "  --list     : \x92\xCA\x90\x4D\x83\x7C\x81\x5B\x83\x67\x82\xCC\x88\xEA\x97\x97\x82\xF0\x95\x5C\x8E\xA6\n" //   --list     : 通信ポートの一覧を表示
    "  --         : \x88\xC8\x8D\x7E\x82\xCC\x88\xF8\x90\x94\x82\xCD\x82\xB7\x82\xD7\x82\xC4\x83\x74\x83\x40\x83\x43\x83\x8B\x96\xBC\n"; //   --         : 以降の引数はすべてファイル名

}

SystemConventions host_conventions(bool shift_jis_locale)
{
    SystemConventions conventions;
    conventions.text_crlf = false;
    // No 8.3 names; a path longer than the system takes is refused, not cut.
    conventions.path_rules = PathRules { "/", '/', false, PATH_MAX - 1, 0, 0, 0, true, NAME_MAX };
    conventions.command_line_rules = CommandLineRules { true, host_usage_lines };
    conventions.lead_byte = shift_jis_locale ? shift_jis_lead_byte : nullptr;
    conventions.error_text = host_system_error_text;
    return conventions;
}
