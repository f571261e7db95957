#include "machine/host/host_machine.h"

#include "front/program.h"
#include "machine/pc98.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

class RealClock final : public Clock {
public:
    bool is_virtual() const override { return false; }
    Time now() override
    {
        auto elapsed = std::chrono::steady_clock::now() - m_start;
        return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 1000;
    }
    void wait(Time deadline) override
    {
        int timeout = -1;
        if (deadline >= 0) {
            Time left = deadline - now();
            timeout = left <= 0 ? 0 : int((left + milliseconds(1) - 1) / milliseconds(1));
        }
        ::poll(nullptr, 0, timeout);
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd)
        : m_fd(fd)
    {
    }
    void write(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            bytes.remove_prefix(size_t(written));
        }
    }

private:
    int m_fd;
};

SystemConventions host_conventions()
{
    SystemConventions conventions = pc98_conventions();
    conventions.text_crlf = false;
    return conventions;
}

}

int run_on_host(int argc, char** argv)
{
    RealClock clock;
    Pc98::Setup setup;
    setup.conventions = host_conventions();
    Pc98 machine(setup, clock);
    FdSink out(STDOUT_FILENO);
    FdSink err(STDERR_FILENO);
    machine.attach_stdout(&out);
    machine.attach_stderr(&err);
    machine.attach_console(&err);
    machine.program_starts();
    program_startup_state();
    try {
        return talvek_main(argc, argv);
    } catch (const ProgramEnded& ended) {
        return ended.status;
    }
}
