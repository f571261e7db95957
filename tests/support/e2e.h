// End-to-end runs of the built programs: talvek and the device simulator
// as child processes, each with its own pty, temporary folder and pipes,
// so tests can run side by side. Every wait has a limit: a child that is
// still there after it is killed and the test fails instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// A limit for things that take a few seconds at most; far beyond them.
constexpr std::chrono::seconds generous = 60s;

// The build folder (TALVEK_BUILD_DIR, set by CMake for every test).
std::string build_dir();
std::string program(const std::string& name);

// A fresh folder under the system's temporary folder, removed with all it
// holds at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::optional<std::string> read_file(const std::string& path);
// How often `needle` occurs in `text`, overlaps counted.
size_t occurrences(const std::string& text, const std::string& needle);
// Byte strings compared with their sizes and the first difference, not
// printed whole.
testing::AssertionResult same_bytes(const std::string& got, const std::string& expected);
void write_file(const std::string& path, const std::string& bytes);

// A UUCP lock file's text as the host's serial programs write it: the pid
// in ten characters right-aligned and a line feed.
std::string lock_text(pid_t pid);
// A pid that no process has: a child that has ended and been reaped.
pid_t ended_pid();

// talvek's totals, "<bytes>ﾊﾞｲﾄ／<files>ﾌｧｲﾙ " and the outcome word, and
// the "(<n>秒)" of the elapsed time where it follows the word.
struct Totals {
    long bytes = -1;
    int files = -1;
    std::optional<long> seconds;
    size_t end = 0; // just after all of it
};
std::optional<Totals> find_totals(const std::string& text, const std::string& word);

// A backup that STOP (or a signal acting as STOP) ended: its totals end in
// 中断 with the seconds, and the file holds exactly the bytes they count, a
// part of what the device sent from its start.
void expect_stopped_backup(const std::string& out, const std::string& file_path, const std::string& sent_path);

struct ExitStatus {
    bool finished = false; // false: still running at the limit (and killed)
    int code = -1;         // the exit status, or -1 after a signal
    int signal = 0;
};
std::string describe(const ExitStatus& status);

// Whether two sets of terminal settings are the same in everything a
// program may change.
testing::AssertionResult same_settings(const termios& after, const termios& before);

// Output collected from a pipe or a pty by a thread of its own.
class Collector {
public:
    explicit Collector(int fd);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    std::string text() const;
    // Waits until the output holds `needle` (from `from` on); returns the
    // position where it starts, or nothing at the limit or the end.
    std::optional<size_t> wait_for(const std::string& needle, std::chrono::milliseconds limit, size_t from = 0) const;
    // Waits until the output source is closed and everything is read.
    void wait_closed(std::chrono::milliseconds limit) const;
    int fd() const { return m_fd; }

private:
    void read_all();

    int m_fd;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_text;
    bool m_closed = false;
    std::thread m_thread;
};

struct Spawn {
    std::vector<std::string> args; // args[0] is the program's path
    std::string dir;               // working folder; empty: the test's own
    std::map<std::string, std::string> env; // added to (or replacing in) the test's environment
    // Standard input: this text, then its end (a pipe), unless `keep_input`
    // keeps the pipe open for write_input. Without a terminal, nothing:
    // /dev/null.
    std::optional<std::string> input;
    bool keep_input = false;
    // A new pty as the child's controlling terminal and standard input, as
    // a person's shell would give it; standard output and error stay pipes.
    bool terminal = false;
};

class Child {
public:
    explicit Child(const Spawn& spawn);
    // Kills the child if it is still running.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    const Collector& out() const { return *m_out; }
    const Collector& err() const { return *m_err; }
    // What the terminal was given (console writes), when there is one.
    const Collector& screen() const { return *m_screen; }
    bool has_terminal() const { return m_terminal_fd >= 0; }
    // The terminal's settings now (it is the child's, seen from its
    // master), and as they were before the child started.
    termios terminal_settings() const;
    const termios& terminal_settings_before() const { return m_terminal_before; }

    void write_input(const std::string& bytes);  // on the pipe or typed on the terminal
    void close_input();
    void signal(int number);
    bool running();
    ExitStatus wait(std::chrono::milliseconds limit = generous);

private:
    pid_t m_pid = -1;
    int m_input_fd = -1;
    int m_terminal_fd = -1;
    termios m_terminal_before {};
    std::optional<ExitStatus> m_status;
    std::unique_ptr<Collector> m_out;
    std::unique_ptr<Collector> m_err;
    std::unique_ptr<Collector> m_screen;
};

// The device simulator on a pty of its own, with its report in `dir`.
class Device {
public:
    // `args`: "send" or "receive" and its options.
    Device(const std::string& dir, const std::string& name, std::vector<std::string> args);
    const std::string& tty() const { return m_tty; } // empty if it never said
    Child& child() { return *m_child; }
    // Waits for the device to end; its exit status.
    ExitStatus wait(std::chrono::milliseconds limit = generous) { return m_child->wait(limit); }
    // The key=value report it writes at the end.
    std::map<std::string, std::string> report() const;
    std::string summary() const { return m_child->out().text() + m_child->err().text(); }

private:
    std::string m_report;
    std::unique_ptr<Child> m_child;
    std::string m_tty;
};

// A talvek run: `args` after the program's name; `/P` with the device is
// added when `tty` is given.
Spawn talvek(const std::string& dir, std::vector<std::string> args, const std::string& tty = {});

// The device's line was given back as it was found, and the PC closed it.
void expect_line_restored(Device& device);

// talvek R PART.YDR /W1 on a terminal, backing up a stream file of 6000
// bytes from a device that keeps what it sent in `sent`.
struct BackupOnTerminal {
    explicit BackupOnTerminal(const TempDir& dir);
    // Bytes are coming in: the running total is on the screen.
    testing::AssertionResult taking_bytes() const;
    // PART.YDR holds a start of what the device sent, and not nothing.
    void expect_a_start_of_the_stream() const;

    std::string file;
    std::string sent;
    Device sender;
    Child backup;
};
// Only a run that ended by itself can have put its terminal back.
void expect_terminal_restored(Child& child, const ExitStatus& status);

}
