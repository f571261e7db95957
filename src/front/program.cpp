#include "front/program.h"

#include "comm/com.h"
#include "front/command_line.h"
#include "front/run.h"
#include "front/settings.h"
#include "transfer/transfer.h"

int16_t talvek_main(int argc, char** argv)
{
    read_start_date();
    // The count is 16 bits wide: more arguments would wrap it.
    if (argc > INT16_MAX) {
        stdout_printf("*** Too many arguments (%d; at most %d).\n", argc - 1, INT16_MAX - 1);
        program_exit(1);
    }
    RunSettings settings;
    parse_command_line(int16_t(argc), argv, &settings);

    program_exit(perform_run(&settings));
}

void program_startup_state()
{
    front_startup_state();
    com_startup_state();
    backup_file = nullptr;
}
