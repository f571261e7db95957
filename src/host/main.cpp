// talvek on a POSIX host: the program runs on the virtual PC-9801 with the
// host's clock, streams and files attached.
#include "front/program.h"
#include "host/host_machine.h"
#include "host/standard_descriptors.h"

int main(int argc, char** argv)
{
    // Before anything else is opened: a closed 0, 1 or 2 would otherwise
    // be taken by the first file, pipe or terminal the program opens.
    open_missing_standard_descriptors();
    return run_on_host(argc, argv);
}
