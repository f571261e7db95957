// What a person sees: talvek in a terminal of tmux's, the screen read with
// capture-pane while the transfer runs and after it, in UTF-8.
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

std::optional<std::string> find_in_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// A tmux server of the test's own (its socket in the test's folder), with
// one 80 by 25 window per command.
class Tmux {
public:
    Tmux(std::string program, std::string socket)
        : m_program(std::move(program))
        , m_socket(std::move(socket))
    {
    }
    ~Tmux() { tmux({ "kill-server" }); }

    // Runs `command` in a new window named `name`; the window stays after
    // the command so its last screen can be read.
    void start(const std::string& name, const std::string& command)
    {
        std::string kept = command + "; echo \"status $?\"; sleep 120";
        auto [status, out] = tmux({ "new-session", "-d", "-x", "80", "-y", "25", "-s", name, kept });
        ASSERT_EQ(status.code, 0) << describe(status) << " " << out;
    }

    std::string screen(const std::string& name) { return tmux({ "capture-pane", "-p", "-t", name }).second; }
    // Types `text` (literally), or presses `key` ("Enter", "C-z").
    void type(const std::string& name, const std::string& text) { tmux({ "send-keys", "-t", name, "-l", text }); }
    void press(const std::string& name, const std::string& key) { tmux({ "send-keys", "-t", name, key }); }

    // Reads the screen until `seen` says yes, or until the limit; the last
    // screen either way.
    template <typename Seen>
    std::string wait_for(const std::string& name, Seen seen, std::chrono::milliseconds limit = generous)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string text;
        do {
            text = screen(name);
            if (seen(text))
                break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return text;
    }

private:
    std::pair<ExitStatus, std::string> tmux(std::vector<std::string> args)
    {
        Spawn spawn;
        spawn.args = { m_program, "-S", m_socket, "-f", "/dev/null", "-u" };
        spawn.args.insert(spawn.args.end(), args.begin(), args.end());
        // The server runs each window's command through $SHELL, or else the
        // account's login shell, which for a service account is nologin.
        spawn.env = { { "LC_ALL", "C.UTF-8" }, { "TERM", "xterm" }, { "SHELL", "/bin/sh" } };
        Child child(spawn);
        ExitStatus status = child.wait(10s);
        return { status, child.out().text() };
    }

    std::string m_program;
    std::string m_socket;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::vector<std::string> lines_of(const std::string& screen)
{
    std::vector<std::string> lines;
    std::istringstream text(screen);
    std::string line;
    while (std::getline(text, line))
        lines.push_back(line);
    return lines;
}

// The line after `heading` holds a running total above 0: "  1234ﾊﾞｲﾄ".
bool receiving_below(const std::string& screen, const std::string& heading)
{
    auto lines = lines_of(screen);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != heading)
            continue;
        const std::string& line = lines[i + 1];
        size_t digits = line.find_first_not_of(' ');
        size_t unit = line.find("ﾊﾞｲﾄ");
        return digits != std::string::npos && unit != std::string::npos && digits < unit && line[digits] != '0'
            && line.find_first_not_of("0123456789", digits) == unit;
    }
    return false;
}

// A line that is the bar: filled cells, then empty ones, both there.
struct Bar {
    size_t filled = 0;
    size_t empty = 0;
};
std::optional<Bar> bar_in(const std::string& screen)
{
    const std::string filled = "■";
    const std::string empty = "□";
    for (const auto& line : lines_of(screen)) {
        Bar bar;
        size_t at = 0;
        while (line.compare(at, filled.size(), filled) == 0) {
            ++bar.filled;
            at += filled.size();
        }
        while (line.compare(at, empty.size(), empty) == 0) {
            ++bar.empty;
            at += empty.size();
        }
        if (bar.filled > 0 && bar.empty > 0 && line.find_first_not_of(' ', at) == std::string::npos)
            return bar;
    }
    return std::nullopt;
}

bool ended(const std::string& screen) { return screen.find("\nstatus ") != std::string::npos; }

// The totals with the outcome word and the seconds, and the shell's
// "status 0" on the next line.
bool finished_well(const std::string& screen, long bytes, int files)
{
    auto totals = find_totals(screen, "完了");
    return totals && totals->bytes == bytes && totals->files == files && totals->seconds
        && screen.compare(totals->end, 9, "\nstatus 0") == 0;
}

}

// Each case in a folder of its own with a tmux server of its own; skipped
// where tmux is not installed.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        auto program = find_in_path("tmux");
        if (!program)
            GTEST_SKIP() << "tmux is not installed";
        tmux.emplace(*program, dir / "tmux.sock");
        talvek_command = "cd " + quoted(dir.path()) + " && LC_ALL=C.UTF-8 " + quoted(e2e::program("talvek"));
    }

    TempDir dir;
    std::optional<Tmux> tmux;
    std::string talvek_command; // "cd <the folder> && ... talvek", for the arguments to follow
};

TEST_F(EndToEnd, APersonSeesTheStatusLineTheBarAndTheJapaneseTextInUtf8)
{

    Device sender(dir.path(), "sender", { "send", "--files", "3000,1000", "--stream-out", dir / "sent" });
    tmux->start("backup", talvek_command + " R BACKUP.YDR /W1 /P" + sender.tty());
    // While bytes come in: the heading, and the running total on the line
    // below it.
    const std::string receive_heading = "受信：ＺAURUS to ＰC(BACKUP.YDR)";
    std::string during = tmux->wait_for("backup", [&](const std::string& text) { return receiving_below(text, receive_heading); });
    EXPECT_TRUE(receiving_below(during, receive_heading)) << during;
    std::string after = tmux->wait_for("backup", ended);
    EXPECT_TRUE(finished_well(after, 4000, 2)) << after;
    EXPECT_TRUE(same_bytes(read_file(dir / "BACKUP.YDR").value_or(""), read_file(dir / "sent").value()));

    Device receiver(dir.path(), "receiver", { "receive" });
    tmux->start("restore", talvek_command + " S BACKUP.YDR /W1 /P" + receiver.tty());
    // The bar: cells filled and cells still empty, 30 in all.
    during = tmux->wait_for("restore", [](const std::string& text) { return bar_in(text).has_value(); });
    auto bar = bar_in(during);
    ASSERT_TRUE(bar) << during;
    EXPECT_EQ(bar->filled + bar->empty, 30u) << during;
    EXPECT_NE(during.find("送信：ＰC(BACKUP.YDR) to ＺAURUS\n"), std::string::npos) << during;
    after = tmux->wait_for("restore", ended);
    EXPECT_TRUE(finished_well(after, 4000, 2)) << after;
    EXPECT_EQ(receiver.wait().code, 0) << receiver.summary();
}

// With /D the status line is rewritten at every byte and poll; the totals
// that standard output writes after it must come after it on the screen,
// at the start of the cleared line, since standard output and the console
// are one terminal (a tmux pty, behind /dev/tty).
TEST_F(EndToEnd, WithNumericProgressTheTotalsLineReadsWhole)
{
    auto totals_line = [](const std::string& screen, const std::string& bytes) {
        // "<bytes>ﾊﾞｲﾄ／2ﾌｧｲﾙ 完了(<n>秒)", from the first column to the end.
        const std::string start = bytes + "ﾊﾞｲﾄ／2ﾌｧｲﾙ 完了(";
        const std::string end = "秒)";
        for (const auto& line : lines_of(screen)) {
            if (line.find("完了") == std::string::npos)
                continue;
            if (line.compare(0, start.size(), start) != 0 || line.size() < start.size() + end.size() + 1
                || line.compare(line.size() - end.size(), end.size(), end) != 0)
                return false;
            std::string seconds = line.substr(start.size(), line.size() - start.size() - end.size());
            return seconds.find_first_not_of("0123456789") == std::string::npos;
        }
        return false;
    };

    Device sender(dir.path(), "sender", { "send", "--files", "3000,1000" });
    tmux->start("backup", talvek_command + " R BACKUP.YDR /W1 /D /P" + sender.tty());
    std::string after = tmux->wait_for("backup", ended);
    EXPECT_TRUE(totals_line(after, "4000")) << after;
    EXPECT_NE(after.find("\nstatus 0"), std::string::npos) << after;

    Device receiver(dir.path(), "receiver", { "receive" });
    tmux->start("restore", talvek_command + " S BACKUP.YDR /W1 /D /P" + receiver.tty());
    after = tmux->wait_for("restore", ended);
    EXPECT_TRUE(totals_line(after, "4000")) << after;
    EXPECT_EQ(receiver.wait().code, 0) << receiver.summary();
}

namespace {

// The running total drawn last ("  1234ﾊﾞｲﾄ" at a line's start, whatever
// the shell wrote after it), or -1. After a stop the shell's lines come
// between the heading and the line that is drawn again.
long last_total(const std::string& screen)
{
    auto lines = lines_of(screen);
    for (size_t i = lines.size(); i-- > 0;) {
        const std::string& line = lines[i];
        size_t digits = line.find_first_not_of(' ');
        size_t unit = line.find("ﾊﾞｲﾄ");
        if (digits != std::string::npos && unit != std::string::npos && digits < unit
            && line.find_first_not_of("0123456789", digits) == unit)
            return std::stol(line.substr(digits, unit - digits));
    }
    return -1;
}

// `talvek_command` in an interactive shell in window "jobs", through sh,
// which writes its exit status into the file "status".
bool start_in_shell(Tmux& tmux, const std::string& shell, const std::string& talvek_command)
{
    tmux.start("jobs", "PS1='ready> ' " + shell + " --norc --noprofile -i");
    // Keys typed while the shell is still starting may be thrown away: the
    // command is typed again until the shell has echoed it.
    const std::string command = "sh -c \"" + talvek_command + "; echo \\$? > status\"";
    for (int attempt = 0; attempt < 5; ++attempt) {
        tmux.wait_for("jobs", [](const std::string& text) { return text.find("ready>") != std::string::npos; });
        tmux.press("jobs", "C-u");
        tmux.type("jobs", command);
        auto echoed = [](const std::string& text) { return text.find("> status") != std::string::npos; };
        if (echoed(tmux.wait_for("jobs", echoed, 5s))) {
            tmux.press("jobs", "Enter");
            return true;
        }
    }
    return false;
}

// The status the shell wrote for the job, once it is there.
std::string job_status(const TempDir& dir)
{
    auto give_up = std::chrono::steady_clock::now() + generous;
    while (read_file(dir / "status").value_or("").empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(50ms);
    return read_file(dir / "status").value_or("");
}

}

// Ctrl-Z, bg, fg at the overwrite question: in the background the question
// waits; back in the foreground it is drawn again, the keys are the
// program's again (no echo, no Enter needed), and the y is taken at once.
// A shell's fg of a running job sends no SIGCONT.
TEST_F(EndToEnd, CtrlZBgFgAtTheQuestionDrawsItAgainAndTakesTheKeyAtOnce)
{
    auto shell = find_in_path("bash");
    if (!shell)
        GTEST_SKIP() << "bash is not installed";
    write_file(dir / "OLD.YDR", "old");
    Device sender(dir.path(), "sender", { "send", "--files", "3000", "--stream-out", dir / "sent" });
    ASSERT_TRUE(start_in_shell(*tmux, *shell, talvek_command + " R OLD.YDR /W1 /P" + sender.tty())) << tmux->screen("jobs");
    const std::string question = "OLD.YDRに上書きしてよろしいですか(Y/N)?";
    auto count = [](const std::string& needle, size_t times) {
        return [needle, times](const std::string& text) { return occurrences(text, needle) >= times; };
    };
    std::string screen = tmux->wait_for("jobs", count(question, 1));
    ASSERT_EQ(occurrences(screen, question), 1u) << screen;
    tmux->press("jobs", "C-z");
    screen = tmux->wait_for("jobs", count("Stopped", 1));
    ASSERT_EQ(occurrences(screen, "Stopped"), 1u) << screen;
    tmux->type("jobs", "bg");
    tmux->press("jobs", "Enter");
    screen = tmux->wait_for("jobs", count("ready>", 3));
    ASSERT_EQ(occurrences(screen, "ready>"), 3u) << screen;
    tmux->type("jobs", "fg");
    tmux->press("jobs", "Enter");
    screen = tmux->wait_for("jobs", count(question, 2));
    ASSERT_EQ(occurrences(screen, question), 2u) << "drawn again in the foreground: " << screen;
    tmux->type("jobs", "y");
    screen = tmux->wait_for("jobs", count("受信：ＺAURUS to ＰC(OLD.YDR)", 1));
    EXPECT_NE(screen.find(question + "Y\n受信"), std::string::npos) << "taken without Enter, not echoed: " << screen;
    EXPECT_EQ(job_status(dir), "0\n") << tmux->screen("jobs");
    EXPECT_TRUE(same_bytes(read_file(dir / "OLD.YDR").value_or(""), read_file(dir / "sent").value_or("?")));
    EXPECT_EQ(sender.wait().code, 0) << sender.summary();
}

// Ctrl-Z in a shell, then fg, then Ctrl-Z and bg: the device is held while
// the job is stopped and let go when it goes on; in the background the job
// runs to its end without stopping for the terminal.
TEST_F(EndToEnd, CtrlZThenFgOrBgDuringABackupLosesNothing)
{
    auto shell = find_in_path("bash");
    if (!shell)
        GTEST_SKIP() << "bash is not installed";
    Device sender(dir.path(), "sender", { "send", "--files", "6000,6000", "--stream-out", dir / "sent" });
    ASSERT_TRUE(start_in_shell(*tmux, *shell, talvek_command + " R BACKUP.YDR /W1 /P" + sender.tty())) << tmux->screen("jobs");
    const std::string heading = "受信：ＺAURUS to ＰC(BACKUP.YDR)";
    auto stopped = [&](size_t times) {
        return [&, times](const std::string& text) { return occurrences(text, "Stopped") >= times; };
    };

    std::string screen = tmux->wait_for("jobs", [&](const std::string& text) { return receiving_below(text, heading); });
    tmux->press("jobs", "C-z");
    screen = tmux->wait_for("jobs", stopped(1));
    ASSERT_EQ(occurrences(screen, "Stopped"), 1u) << screen;
    long at_stop = last_total(screen);
    tmux->type("jobs", "fg");
    tmux->press("jobs", "Enter");
    screen = tmux->wait_for("jobs", [&](const std::string& text) { return last_total(text) > at_stop; });
    ASSERT_GT(last_total(screen), at_stop) << screen;

    tmux->press("jobs", "C-z");
    screen = tmux->wait_for("jobs", stopped(2));
    ASSERT_EQ(occurrences(screen, "Stopped"), 2u) << screen;
    tmux->type("jobs", "bg");
    tmux->press("jobs", "Enter");
    // The job's end, as its shell writes it into a file.
    std::string status = job_status(dir);
    screen = tmux->screen("jobs");
    EXPECT_EQ(status, "0\n") << screen;
    EXPECT_EQ(occurrences(screen, "Stopped"), 2u) << "stopped in the background: " << screen;
    EXPECT_TRUE(same_bytes(read_file(dir / "BACKUP.YDR").value_or(""), read_file(dir / "sent").value_or("?")));
    EXPECT_EQ(sender.wait().code, 0) << sender.summary();
    // An XOFF and an XON for each stop; the driver may hold the device too
    // while the machine catches up after a stop, with the tty's whole
    // content in the backlog.
    auto report = sender.report();
    EXPECT_GE(std::stoul(report["xoff_received"]), 2u) << sender.summary();
    EXPECT_EQ(report["xon_received"], report["xoff_received"]) << sender.summary();
    EXPECT_EQ(report["held_at_end"], "0");
}
