// talvek on a POSIX host: the program runs on the virtual PC-9801 with the
// host's clock, streams and files attached.
#include "front/program.h"
#include "machine/host/host_machine.h"

int main(int argc, char** argv)
{
    return run_on_host(argc, argv);
}
