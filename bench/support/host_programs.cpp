#include "bench/support/host_programs.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace host_bench {

void fail(const std::string& why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

std::string own_folder()
{
    char path[4096];
    ssize_t got = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (got <= 0)
        return ".";
    path[got] = '\0';
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::optional<std::string> read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::string, std::string> read_report(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::istringstream in(read_whole(path).value_or(""));
    std::string line;
    while (std::getline(in, line))
        if (size_t equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    return values;
}

pid_t spawn(const Start& start)
{
    pid_t pid = ::fork();
    if (pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // A background job of a non-interactive shell starts with SIGINT
        // and SIGQUIT ignored, and talvek keeps an ignore it inherits (as
        // nohup expects): the children start with the defaults, so that
        // the SIGINT that ends a row reaches talvek from any shell.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(start.input >= 0 ? start.input : null, 0);
        ::dup2(start.output >= 0 ? start.output : null, 1);
        int error = start.error_file.empty()
            ? null
            : ::open(start.error_file.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(error >= 0 ? error : null, 2);
        if (!start.dir.empty() && ::chdir(start.dir.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> argv;
        for (const auto& arg : start.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

bool Usage::exited_ok() const
{
    return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_of(const timeval& time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

Usage wait_measured(pid_t pid, Clock::time_point started,
    std::chrono::milliseconds limit,
    std::optional<std::chrono::milliseconds> interrupt_after)
{
    Usage usage;
    bool interrupted = false;
    bool killed = false;
    for (;;) {
        int status = 0;
        rusage resources {};
        pid_t got = ::wait4(pid, &status, WNOHANG, &resources);
        Clock::time_point now = Clock::now();
        if (got == pid) {
            usage.finished = !killed;
            usage.status = status;
            usage.wall = std::chrono::duration<double>(now - started).count();
            usage.user = seconds_of(resources.ru_utime);
            usage.system = seconds_of(resources.ru_stime);
            usage.peak_mib = double(resources.ru_maxrss) / 1024.0; // KiB on Linux
            usage.waits = resources.ru_nvcsw;
            return usage;
        }
        if (got < 0 && errno != EINTR)
            fail(std::string("wait4: ") + std::strerror(errno));
        if (interrupt_after && !interrupted && now - started >= *interrupt_after) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
        if (!killed && now - started >= limit) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // The polls of this waiting are the bench's own CPU, not the child's.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Device::Device(const std::string& program, const std::string& dir,
    const std::string& name, std::vector<std::string> args)
    : m_report(dir + "/" + name + ".report")
{
    int out[2];
    if (::pipe(out) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    Start start;
    start.args = { program };
    start.args.insert(start.args.end(), args.begin(), args.end());
    start.args.insert(start.args.end(),
        { "--report", m_report, "--timeout", "1200" });
    start.output = out[1];
    start.error_file = dir + "/" + name + ".err";
    m_pid = spawn(start);
    ::close(out[1]);
    m_out = out[0];
    // Its first line: the pty's path.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (m_tty.empty() || m_tty.back() != '\n') {
        pollfd watch { m_out, POLLIN, 0 };
        if (Clock::now() > until || ::poll(&watch, 1, 100) < 0)
            break;
        if (!(watch.revents & (POLLIN | POLLHUP)))
            continue;
        char c;
        if (::read(m_out, &c, 1) != 1)
            break;
        m_tty += c;
    }
    if (m_tty.empty() || m_tty.back() != '\n') {
        stop();
        fail("the device simulator did not say its pty:\n" + read_whole(start.error_file).value_or(""));
    }
    m_tty.pop_back();
}

std::map<std::string, std::string> Device::finish(std::string* printed)
{
    wait_for_end(std::chrono::seconds(60));
    if (printed) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(m_out, buffer, sizeof buffer)) > 0)
            printed->append(buffer, size_t(got));
    }
    return read_report(m_report);
}

void Device::wait_for_end(std::chrono::seconds limit)
{
    if (m_pid < 0)
        return;
    auto until = Clock::now() + limit;
    while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
}
void Device::stop()
{
    if (m_pid >= 0) {
        ::kill(m_pid, SIGTERM);
        wait_for_end(std::chrono::seconds(5));
    }
    if (m_out >= 0) {
        ::close(m_out);
        m_out = -1;
    }
}

} // namespace host_bench
