#include "bench/support/line_cases.h"

#include "bench/support/report.h"
#include "sim/stream_generator.h"

namespace {

std::vector<size_t> file_sizes(size_t bytes, size_t files)
{
    std::vector<size_t> sizes(files, bytes / files);
    sizes.back() += bytes % files;
    return sizes;
}

}

std::string size_name(size_t bytes)
{
    return bytes >= 1024 * 1024 ? format("%zu MiB", bytes / (1024 * 1024)) : format("%zu KiB", bytes / 1024);
}

// Exact, and without overflowing 64 bits for a mebibyte at 300 bps.
Time wire_time(size_t characters, uint32_t bps)
{
    Time bits = Time(characters) * 10;
    return bits / bps * picoseconds_per_second + bits % bps * picoseconds_per_second / bps;
}

std::string LineCase::name() const
{
    return format("%c %s %zu file%s %u bps", mode, size_name(bytes).c_str(), files, files == 1 ? "" : "s", bps);
}

std::vector<LineCase> line_use_cases(bool quick)
{
    std::vector<LineCase> cases;
    for (char mode : { 'R', 'S' })
        for (size_t bytes : { size_t(64 * 1024), size_t(1024 * 1024) })
            for (size_t files : { 1, 20, 200 })
                for (uint32_t bps : { 300u, 9600u, 19200u })
                    if (!quick || bytes < 1024 * 1024)
                        cases.push_back({ mode, bytes, files, bps });
    return cases;
}

LineCaseRun::LineCaseRun(const LineCase& c, const Pc98::Setup& setup, Clock* clock)
    : line_case(c)
    , files(generate_stream_files(uint32_t(c.bytes + c.files), file_sizes(c.bytes, c.files)))
    , stream(join_stream(files))
    , pc(setup, clock)
    , device(DeviceLine { .bits_per_second = c.bps })
    , watch(device)
{
    if (c.mode == 'R') {
        device.start_send(files, send);
    } else {
        device.start_receive(receive);
        pc.disk().put(path, stream);
    }
    pc.plug(watch);
}

RunResult LineCaseRun::run(const std::vector<std::string>& options, const std::vector<Time>& stops, bool keep_console)
{
    std::vector<std::string> args { std::string(1, line_case.mode), path, format("/S%u", line_case.bps) };
    args.insert(args.end(), options.begin(), options.end());
    return pc.run_program({ .args = args, .stop_presses = stops, .keep_console = keep_console });
}
