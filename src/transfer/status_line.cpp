#include "transfer/status_line.h"

#include "machine/services.h"
void clear_status_line()
{
    console_printf("\r%70c\r", ' ');
}

void report_illegal_format()
{
    clear_status_line();
    stdout_printf("*** Illegal data format.\n");
}

void report_totals(int32_t bytes, int16_t files)
{
    clear_status_line();
    // "%ldﾊﾞｲﾄ／%dﾌｧｲﾙ "
    stdout_printf("%ld" TEXT_BYTES TEXT_SLASH "%d" TEXT_FILES " ", (long)bytes, (int)files);
}

void report_file_error(const char* what)
{
    clear_status_line();
    // The runtime library's error report: the text ends with its own line end.
    stderr_printf("*** %s: %s", what, error_text());
}
