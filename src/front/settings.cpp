#include "front/settings.h"

MachineDate start_date = { 0, 0, 0 };

void read_start_date()
{
    start_date = date_today();
}

void front_startup_state()
{
    verbose = 0;
    file_wait_seconds = default_file_wait_seconds;
    queue_size = default_queue_size;
    stop_requested = 0;
    start_date = MachineDate { 0, 0, 0 };
}
