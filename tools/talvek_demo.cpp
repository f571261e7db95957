// The demo on the virtual PC-9801: a simulated device sends its backup,
// `TALVEK R` stores it, `TALVEK S` restores it to a second device, and the
// screens a person would have seen are shown. With --chips, what the
// program made of each chip of the RS-232C port goes to standard error as
// it happens, a line each, with the machine's time.
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "sim/virtual_pc.h"

#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>

namespace {

std::string to_utf8(const std::string& shift_jis)
{
    iconv_t converter = iconv_open("UTF-8", "CP932");
    if (converter == iconv_t(-1))
        return shift_jis;
    std::string in = shift_jis;
    std::string out(in.size() * 3 + 4, '\0');
    char* in_at = in.data();
    size_t in_left = in.size();
    char* out_at = out.data();
    size_t out_left = out.size();
    while (in_left > 0 && iconv(converter, &in_at, &in_left, &out_at, &out_left) == size_t(-1)) {
        // Show a byte that is not Shift-JIS as it is and go on.
        *out_at++ = *in_at++;
        --in_left;
        --out_left;
    }
    iconv_close(converter);
    out.resize(out.size() - out_left);
    return out;
}

void show_rows(const std::vector<std::string>& rows)
{
    for (const auto& row : rows)
        std::printf("  | %s\n", to_utf8(row).c_str());
}

// Runs the program and shows the screen in the middle of the transfer and
// at its end.
RunResult run_and_show(VirtualPc& pc, const char* title, const std::vector<std::string>& args, Time glance)
{
    std::vector<std::string> middle;
    pc.screen().clear();
    pc.machine().scheduler().after(glance, [&] { middle = pc.screen().text(); });
    RunResult result = pc.run_program({ .args = args });
    std::string command = "TALVEK";
    for (const auto& arg : args)
        command += " " + arg;
    std::printf("---- %s ----\n  A>%s\n", title, command.c_str());
    std::printf("  after %.0f s:\n", double(glance) / 1e12);
    show_rows(middle);
    std::printf("  at the end:\n");
    show_rows(pc.screen().text());
    std::printf("\n");
    return result;
}

// Each chip's trace on standard error: "  12.345678 s  8251A: mode 0x4E: ...".
void trace_chips(Pc98& machine)
{
    auto print = [&machine](const char* chip, const std::string& line) {
        std::fprintf(stderr, "%12.6f s  %s: %s\n", double(machine.now()) / 1e12, chip, line.c_str());
    };
    machine.usart().trace.set_sink(print);
    machine.timer().trace.set_sink(print);
    machine.system_port().trace.set_sink(print);
    machine.pic().trace.set_sink(print);
}

}

int main(int argc, char** argv)
{
    bool chips = argc == 2 && std::strcmp(argv[1], "--chips") == 0;
    if (argc > 2 || (argc == 2 && !chips)) {
        std::fputs("usage: talvek_demo [--chips]\n", stderr);
        return 1;
    }
    Pc98::Setup setup;
    setup.date = { 1995, 10, 13 };
    VirtualPc pc(setup);
    if (chips)
        trace_chips(pc.machine());
    auto files = generate_stream_files(1995, { 12000, 3000, 800, 20000 });

    SimulatedDevice sender;
    sender.start_send(files);
    pc.plug(sender);
    RunResult backup = run_and_show(pc, "backup: the device sends all its data", { "R" }, seconds(5));

    SimulatedDevice receiver;
    receiver.start_receive();
    pc.plug(receiver);
    RunResult restore = run_and_show(pc, "restore: a second device receives it", { "S", "Z951013.YDR" }, seconds(12));

    bool same = receiver.stored_files() == files;
    std::printf("The backup file holds %zu bytes in %zu stream files (exit status %d).\n",
        pc.disk().bytes("Z951013.YDR").size(), files.size(), backup.exit_status);
    std::printf("The second device stored %zu stream files (exit status %d): %s.\n", receiver.stored_files().size(),
        restore.exit_status, same ? "exactly what the first device sent" : "NOT what the first device sent");
    std::printf("Machine time: %.1f s for the backup, %.1f s for both.\n", double(backup.ended_at) / 1e12,
        double(restore.ended_at) / 1e12);
    return same && backup.exit_status == 0 && restore.exit_status == 0 ? 0 : 1;
}
