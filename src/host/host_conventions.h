// A POSIX host's conventions where the PC-9801's do not fit: paths with
// "/" and no drives or 8.3 limits, line feeds without CR, double-byte lead
// bytes only under a Shift-JIS locale, the C library's error texts.
#pragma once

#include "machine/attachments.h"

SystemConventions host_conventions(bool shift_jis_locale);
