#include "support/e2e.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

std::string build_dir()
{
    const char* dir = std::getenv("TALVEK_BUILD_DIR");
    if (!dir || !*dir)
        throw std::runtime_error("TALVEK_BUILD_DIR is not set (run the test through ctest)");
    return dir;
}

std::string program(const std::string& name) { return build_dir() + "/" + name; }

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "talvek-e2e-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string lock_text(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

pid_t ended_pid()
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

testing::AssertionResult same_bytes(const std::string& got, const std::string& expected)
{
    if (got == expected)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    auto byte = [](const std::string& bytes, size_t index) {
        if (index >= bytes.size())
            return std::string("(end)");
        char text[8];
        std::snprintf(text, sizeof text, "%02X", unsigned(uint8_t(bytes[index])));
        return std::string(text);
    };
    return testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference at " << at << ": "
                                       << byte(got, at) << " for " << byte(expected, at);
}

namespace {

size_t digits_from(const std::string& text, size_t at)
{
    size_t end = at;
    while (end < text.size() && std::isdigit(uint8_t(text[end])))
        ++end;
    return end;
}

}

std::optional<Totals> find_totals(const std::string& text, const std::string& word)
{
    const std::string bytes = "ﾊﾞｲﾄ／";
    const std::string files = "ﾌｧｲﾙ " + word;
    for (size_t at = text.find(bytes); at != std::string::npos; at = text.find(bytes, at + 1)) {
        size_t start = at;
        while (start > 0 && std::isdigit(uint8_t(text[start - 1])))
            --start;
        size_t files_at = at + bytes.size();
        size_t files_end = digits_from(text, files_at);
        if (start == at || files_end == files_at || text.compare(files_end, files.size(), files) != 0)
            continue;
        Totals totals;
        totals.bytes = std::stol(text.substr(start, at - start));
        totals.files = std::stoi(text.substr(files_at, files_end - files_at));
        totals.end = files_end + files.size();
        size_t seconds_at = totals.end + 1;
        size_t seconds_end = digits_from(text, seconds_at);
        if (totals.end < text.size() && text[totals.end] == '(' && seconds_end > seconds_at
            && text.compare(seconds_end, std::string("秒)").size(), "秒)") == 0) {
            totals.seconds = std::stol(text.substr(seconds_at, seconds_end - seconds_at));
            totals.end = seconds_end + std::string("秒)").size();
        }
        return totals;
    }
    return std::nullopt;
}

std::string describe(const ExitStatus& status)
{
    if (!status.finished)
        return "still running at the limit (killed)";
    if (status.signal)
        return std::string("ended by signal ") + strsignal(status.signal);
    return "exit status " + std::to_string(status.code);
}

testing::AssertionResult same_settings(const termios& after, const termios& before)
{
    if (after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag && after.c_cflag == before.c_cflag
        && after.c_lflag == before.c_lflag && std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) == 0
        && cfgetospeed(&after) == cfgetospeed(&before))
        return testing::AssertionSuccess();
    char text[160];
    std::snprintf(text, sizeof text, "iflag %x oflag %x cflag %x lflag %x where %x %x %x %x were before",
        unsigned(after.c_iflag), unsigned(after.c_oflag), unsigned(after.c_cflag), unsigned(after.c_lflag),
        unsigned(before.c_iflag), unsigned(before.c_oflag), unsigned(before.c_cflag), unsigned(before.c_lflag));
    return testing::AssertionFailure() << text;
}

// ---- collecting output ----

Collector::Collector(int fd)
    : m_fd(fd)
    , m_thread([this] { read_all(); })
{
}

Collector::~Collector()
{
    m_thread.join();
    ::close(m_fd);
}

void Collector::read_all()
{
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        std::lock_guard lock(m_mutex);
        if (got <= 0) {
            // The end of a pipe, or EIO from a pty whose other side is closed.
            m_closed = true;
            m_changed.notify_all();
            return;
        }
        m_text.append(buffer, size_t(got));
        m_changed.notify_all();
    }
}

std::string Collector::text() const
{
    std::lock_guard lock(m_mutex);
    return m_text;
}

std::optional<size_t> Collector::wait_for(const std::string& needle, std::chrono::milliseconds limit, size_t from) const
{
    std::unique_lock lock(m_mutex);
    std::optional<size_t> found;
    m_changed.wait_for(lock, limit, [&] {
        size_t at = m_text.find(needle, std::min(from, m_text.size()));
        if (at != std::string::npos)
            found = at;
        return found.has_value() || m_closed;
    });
    return found;
}

void Collector::wait_closed(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_closed; });
}

// ---- children ----

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
        read = fds[0];
        write = fds[1];
    }
};

}

Child::Child(const Spawn& spawn)
{
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string key = text.substr(0, text.find('='));
        if (!spawn.env.count(key))
            env_strings.push_back(text);
    }
    for (const auto& [key, value] : spawn.env)
        env_strings.push_back(key + "=" + value);
    std::vector<char*> env;
    for (auto& text : env_strings)
        env.push_back(text.data());
    env.push_back(nullptr);
    std::vector<std::string> arg_strings = spawn.args;
    std::vector<char*> argv;
    for (auto& text : arg_strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    Pipe out;
    Pipe err;
    std::optional<Pipe> in;
    if (spawn.input || spawn.keep_input)
        in.emplace();
    int terminal_slave = -1;
    std::string slave_name;
    if (spawn.terminal) {
        m_terminal_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_terminal_fd < 0 || ::grantpt(m_terminal_fd) != 0 || ::unlockpt(m_terminal_fd) != 0
            || ::ptsname_r(m_terminal_fd, name, sizeof name) != 0)
            throw std::runtime_error("cannot make a terminal: " + std::string(std::strerror(errno)));
        slave_name = name;
        terminal_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_slave < 0)
            throw std::runtime_error(slave_name + ": " + std::strerror(errno));
        winsize size {};
        size.ws_row = 25;
        size.ws_col = 80;
        ::ioctl(terminal_slave, TIOCSWINSZ, &size);
        ::tcgetattr(terminal_slave, &m_terminal_before);
    }
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* dir = spawn.dir.empty() ? nullptr : spawn.dir.c_str();

    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (m_pid == 0) {
        ::setsid();
        int input = null_fd;
        if (terminal_slave >= 0) {
            ::ioctl(terminal_slave, TIOCSCTTY, 0);
            input = terminal_slave;
        }
        if (in)
            input = in->read;
        ::dup2(input, STDIN_FILENO);
        ::dup2(out.write, STDOUT_FILENO);
        ::dup2(err.write, STDERR_FILENO);
        if (dir && ::chdir(dir) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(127);
    }

    ::close(null_fd);
    ::close(out.write);
    ::close(err.write);
    if (terminal_slave >= 0)
        ::close(terminal_slave);
    if (in) {
        ::close(in->read);
        m_input_fd = in->write;
    }
    m_out = std::make_unique<Collector>(out.read);
    m_err = std::make_unique<Collector>(err.read);
    if (m_terminal_fd >= 0)
        m_screen = std::make_unique<Collector>(::fcntl(m_terminal_fd, F_DUPFD_CLOEXEC, 0));
    if (spawn.input) {
        write_input(*spawn.input);
        if (!spawn.keep_input)
            close_input();
    }
}

Child::~Child()
{
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    close_input();
    m_out.reset();
    m_err.reset();
    m_screen.reset();
    if (m_terminal_fd >= 0)
        ::close(m_terminal_fd);
}

termios Child::terminal_settings() const
{
    termios settings {};
    if (m_terminal_fd >= 0)
        ::tcgetattr(m_terminal_fd, &settings);
    return settings;
}

void Child::write_input(const std::string& bytes)
{
    int fd = m_input_fd >= 0 ? m_input_fd : m_terminal_fd;
    if (fd < 0)
        throw std::runtime_error("the child has no input to write to");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // the child is gone; its status will tell
        done += size_t(written);
    }
}

void Child::close_input()
{
    if (m_input_fd >= 0)
        ::close(m_input_fd);
    m_input_fd = -1;
}

void Child::signal(int number)
{
    if (!m_status)
        ::kill(m_pid, number);
}

bool Child::running()
{
    if (m_status)
        return false;
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done != m_pid)
        return true;
    ExitStatus exit;
    exit.finished = true;
    if (WIFEXITED(status))
        exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit.signal = WTERMSIG(status);
    m_status = exit;
    return false;
}

ExitStatus Child::wait(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_status = ExitStatus {};
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (m_status->finished) {
        // What the child wrote last is read before anyone looks at it.
        m_out->wait_closed(5s);
        m_err->wait_closed(5s);
    }
    return *m_status;
}

// ---- the two programs ----

Device::Device(const std::string& dir, const std::string& name, std::vector<std::string> args)
    : m_report(dir + "/" + name + ".report")
{
    Spawn spawn;
    spawn.args = { program("talvek_device") };
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    // The device gives up on its own, well after the test would have.
    spawn.args.insert(spawn.args.end(), { "--report", m_report, "--timeout", "90" });
    spawn.dir = dir;
    m_child = std::make_unique<Child>(spawn);
    if (auto end = m_child->out().wait_for("\n", 10s))
        m_tty = m_child->out().text().substr(0, *end);
}

std::map<std::string, std::string> Device::report() const
{
    std::map<std::string, std::string> values;
    std::istringstream text(read_file(m_report).value_or(""));
    std::string line;
    while (std::getline(text, line)) {
        if (auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

Spawn talvek(const std::string& dir, std::vector<std::string> args, const std::string& tty)
{
    Spawn spawn;
    spawn.args = { program("talvek") };
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    if (!tty.empty())
        spawn.args.push_back("/P" + tty);
    spawn.dir = dir;
    // Messages and the screen in UTF-8, the system's texts in English.
    spawn.env = { { "LC_ALL", "C.UTF-8" } };
    return spawn;
}

void expect_line_restored(Device& device)
{
    auto report = device.report();
    EXPECT_EQ(report["settings_restored"], "1") << device.summary();
    EXPECT_NE(report["pc_closes"], "0") << device.summary();
}

void expect_terminal_restored(Child& child, const ExitStatus& status)
{
    if (status.finished) {
        EXPECT_TRUE(same_settings(child.terminal_settings(), child.terminal_settings_before()));
    }
}

void expect_stopped_backup(const std::string& out, const std::string& file_path, const std::string& sent_path)
{
    auto totals = find_totals(out, "中断");
    if (!totals || !totals->seconds) {
        ADD_FAILURE() << "no totals ending in 中断 and its seconds: " << out;
        return;
    }
    std::string file = read_file(file_path).value_or("");
    std::string sent = read_file(sent_path).value_or("");
    EXPECT_EQ(long(file.size()), totals->bytes);
    EXPECT_GT(file.size(), 0u);
    EXPECT_LT(file.size(), sent.size());
    EXPECT_TRUE(same_bytes(file, sent.substr(0, file.size())));
}

BackupOnTerminal::BackupOnTerminal(const TempDir& dir)
    : file(dir / "PART.YDR")
    , sent(dir / "sent")
    , sender(dir.path(), "sender", { "send", "--files", "6000", "--stream-out", sent })
    , backup([&] {
        Spawn spawn = talvek(dir.path(), { "R", "PART.YDR", "/W1" }, sender.tty());
        spawn.terminal = true;
        return spawn;
    }())
{
}

testing::AssertionResult BackupOnTerminal::taking_bytes() const
{
    if (backup.screen().wait_for("ﾊﾞｲﾄ", generous))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no running total on the screen: " << backup.screen().text();
}

void BackupOnTerminal::expect_a_start_of_the_stream() const
{
    std::string kept = read_file(file).value_or("");
    EXPECT_GT(kept.size(), 0u);
    EXPECT_TRUE(same_bytes(kept, read_file(sent).value_or("").substr(0, kept.size())));
}

}
