#include "transfer/transfer.h"

uint16_t verbose = 0;
int16_t file_wait_seconds = default_file_wait_seconds;
uint16_t queue_size = default_queue_size;
volatile uint16_t stop_requested = 0;
MachineFile* backup_file = nullptr;
