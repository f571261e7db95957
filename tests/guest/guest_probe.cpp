// The test guest's own helper, built static so that it runs on the guest's
// bare initramfs beside talvek:
//
//   guest_probe counts PORT              the port's counters (TIOCGICOUNT)
//   guest_probe wait PORT tx|rx N [FROM] until the counter has grown by N
//                                        from FROM (default: where it stands
//                                        now); for rx also until nothing
//                                        waits in the tty's input, so its
//                                        reader has it
//   guest_probe wakeups COUNT MICROS     how late COUNT timed sleeps of
//                                        MICROS wake up, in microseconds
//   guest_probe cpu COMMAND [ARG...]     runs COMMAND and tells its user and
//                                        system CPU seconds and wall seconds
//   guest_probe slow-read FIFO OUT BYTES MILLIS
//                                        reads FIFO (a pipe of 4 KiB) into
//                                        OUT, BYTES at a time every MILLIS,
//                                        until its writer closes it
//
// A port is opened without waiting for carrier and without becoming the
// controlling terminal; root opens it beside the program that holds it
// with TIOCEXCL. Exits 0, or 1 with a line on standard error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int fail(const std::string& text)
{
    std::fprintf(stderr, "guest_probe: %s\n", text.c_str());
    return 1;
}

int open_port(const char* path)
{
    return ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

bool read_counts(int fd, serial_icounter_struct& counts)
{
    counts = {};
    return ::ioctl(fd, TIOCGICOUNT, &counts) == 0;
}

int64_t now_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int counts(const char* path)
{
    int fd = open_port(path);
    serial_icounter_struct c {};
    if (fd < 0 || !read_counts(fd, c))
        return fail(std::string(path) + ": " + std::strerror(errno));
    std::printf("tx=%d rx=%d frame=%d parity=%d overrun=%d brk=%d buf_overrun=%d\n", c.tx, c.rx, c.frame, c.parity,
        c.overrun, c.brk, c.buf_overrun);
    ::close(fd);
    return 0;
}

// A safety net only: the host waits for the state this reports.
constexpr int64_t wait_limit_ns = 300'000'000'000;

int wait_for(const char* path, const std::string& which, long target, long base)
{
    int fd = open_port(path);
    if (fd < 0)
        return fail(std::string(path) + ": " + std::strerror(errno));
    int64_t limit = now_ns() + wait_limit_ns;
    for (;;) {
        serial_icounter_struct c {};
        if (!read_counts(fd, c))
            return fail(std::string(path) + ": " + std::strerror(errno));
        long count = which == "tx" ? c.tx : c.rx;
        if (base < 0)
            base = count;
        count -= base;
        int waiting = 0;
        if (which == "rx" && ::ioctl(fd, TIOCINQ, &waiting) != 0)
            waiting = 0;
        if (count >= target && waiting == 0) {
            std::printf("%s=%ld\n", which.c_str(), count);
            ::close(fd);
            return 0;
        }
        if (now_ns() > limit)
            return fail(std::string(path) + ": " + which + " stayed at " + std::to_string(count));
        ::usleep(2000);
    }
}

// Sleeps as the program's clock does (poll with a deadline) and tells how
// late each wake-up came: the least, the median, the 90th and 99th
// percentile and the most.
int wakeups(long count, long micros)
{
    if (count < 1 || micros < 1)
        return fail("wakeups: COUNT and MICROS from 1");
    std::vector<int64_t> late;
    late.reserve(size_t(count));
    for (long i = 0; i < count; ++i) {
        int64_t due = now_ns() + micros * 1000;
        timespec timeout { micros / 1'000'000, (micros % 1'000'000) * 1000 };
        ::ppoll(nullptr, 0, &timeout, nullptr);
        late.push_back(now_ns() - due);
    }
    std::sort(late.begin(), late.end());
    auto at = [&](double part) { return double(late[size_t(part * double(late.size() - 1))]) / 1000.0; };
    std::printf("wakeups=%ld period_us=%ld late_us_min=%.1f median=%.1f p90=%.1f p99=%.1f max=%.1f\n", count, micros,
        at(0), at(0.5), at(0.9), at(0.99), at(1.0));
    return 0;
}

int cpu(char** command)
{
    int64_t started = now_ns();
    pid_t child = ::fork();
    if (child < 0)
        return fail(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        ::execvp(command[0], command);
        std::fprintf(stderr, "guest_probe: %s: %s\n", command[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child)
        return fail(std::string("wait4: ") + std::strerror(errno));
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    std::fprintf(stderr, "cpu_status=%d user_s=%.3f sys_s=%.3f wall_s=%.3f\n",
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seconds(usage.ru_utime),
        seconds(usage.ru_stime), double(now_ns() - started) / 1e9);
    return 0;
}

// The pipe holds no more than this: the writer meets the slow reader soon.
constexpr int pipe_size = 4096;

int slow_read(const char* fifo, const char* out_path, long bytes, long millis)
{
    if (bytes < 1 || millis < 0)
        return fail("slow-read: BYTES from 1, MILLIS from 0");
    // Open without waiting for the writer, so that the writer finds a
    // reader; before the first byte an empty read is no end yet.
    int in = ::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return fail(std::string(fifo) + ": " + std::strerror(errno));
    ::fcntl(in, F_SETPIPE_SZ, pipe_size);
    FILE* out = std::fopen(out_path, "wb");
    if (!out)
        return fail(std::string(out_path) + ": " + std::strerror(errno));
    std::vector<char> buffer(static_cast<size_t>(bytes));
    bool any = false;
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if ((got < 0 && errno == EAGAIN) || (got == 0 && !any)) {
            pollfd watch { in, POLLIN, 0 };
            ::poll(&watch, 1, 10);
            continue;
        }
        if (got < 0)
            return fail(std::string(fifo) + ": " + std::strerror(errno));
        if (got == 0)
            break;
        any = true;
        std::fwrite(buffer.data(), 1, size_t(got), out);
        ::usleep(useconds_t(millis * 1000));
    }
    return std::fclose(out) == 0 ? 0 : fail(std::string(out_path) + ": cannot write");
}

}

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "counts" && argc == 3)
        return counts(argv[2]);
    if (command == "wait" && (argc == 5 || argc == 6) && (std::string(argv[3]) == "tx" || std::string(argv[3]) == "rx"))
        return wait_for(argv[2], argv[3], std::atol(argv[4]), argc == 6 ? std::atol(argv[5]) : -1);
    if (command == "wakeups" && argc == 4)
        return wakeups(std::atol(argv[2]), std::atol(argv[3]));
    if (command == "cpu" && argc > 2)
        return cpu(argv + 2);
    if (command == "slow-read" && argc == 6)
        return slow_read(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]));
    return fail("usage: guest_probe counts PORT | wait PORT tx|rx N [FROM] | wakeups COUNT MICROS | "
                "cpu COMMAND [ARG...] | slow-read FIFO OUT BYTES MILLIS");
}
