#include "transfer/transfer.h"

MachineFile* backup_file = nullptr;
