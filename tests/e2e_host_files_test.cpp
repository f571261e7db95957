// The host's files and habits around a talvek run: a backup replaces an
// old one only when it is whole, existence is the file system's, a FIFO
// never holds a run up, closed standard descriptors, the signals that end
// a run, the limits told before the port opens, and a file that changes
// its size while it is sent.
#include "support/e2e.h"
#include "sim/stream_generator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string old_backup = "the old backup, which must survive";

std::string stream_of(const std::vector<size_t>& sizes, uint32_t seed = 7)
{
    return join_stream(generate_stream_files(seed, sizes));
}

// The names in `dir` that begin with `prefix`, but `prefix` itself.
std::vector<std::string> beside(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename();
        if (name != prefix && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    return names;
}

bool wait_stopped(pid_t pid)
{
    siginfo_t info {};
    return ::waitid(P_PID, id_t(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 && info.si_code == CLD_STOPPED;
}

// The same run through /bin/sh, with `redirections` after the command.
Spawn through_shell(Spawn spawn, const std::string& redirections)
{
    std::string command = "exec";
    for (const auto& arg : spawn.args)
        command += " '" + arg + "'";
    spawn.args = { "/bin/sh", "-c", command + " " + redirections };
    return spawn;
}

enum class Ending { finished, stopped_mid_file, stopped_in_ready, illegal_data, file_size_limit, disk_takes_nothing };

struct ReplaceCase {
    const char* name;
    Ending ending;
    int status;
    size_t kept;      // bytes kept beside the old file, or under the new name (0: nothing kept)
    const char* note; // what stderr says after "talvek: OLD.YDR is left as it was; " or "talvek: NEW.YDR "; null: nothing
    const char* note_end = ""; // after the name of the file kept
    bool new_name = false;     // no old file: the backup gets a name of its own
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceRule : public ::testing::TestWithParam<ReplaceCase> { };

}

// A backup written over an old one takes its place only after a finished
// run; after any other the old file is as it was and what came is kept
// beside it under the name the message gives. A new name keeps what came,
// told as no whole backup, and is not made when nothing came.
TEST_P(ReplaceRule, TheOldBackupSurvivesEveryRunThatDoesNotFinish)
{
    const ReplaceCase& c = GetParam();
    TempDir dir;
    const std::string name = c.new_name ? "NEW.YDR" : "OLD.YDR";
    if (!c.new_name)
        write_file(dir / "OLD.YDR", old_backup);
    std::vector<std::string> device = { "send", "--files", "1500,500", "--stream-out", dir / "sent" };
    if (c.ending == Ending::illegal_data) {
        // The second stream file does not begin with the signature.
        std::string bad = stream_of({ 1500, 500 });
        bad[1500] = 'X';
        write_file(dir / "sent", bad);
        device = { "send", "--stream", dir / "sent" };
    }
    if (c.ending == Ending::stopped_mid_file)
        device.insert(device.end(), { "--silence-at", "700" });
    if (c.ending == Ending::stopped_in_ready)
        device.insert(device.end(), { "--start-delay", "80000" });
    Device sender(dir.path(), "sender", device);
    Spawn spawn = talvek(dir.path(), { "R", name, "/W1" }, sender.tty());
    spawn.terminal = true;
    // A disk that takes 600 bytes, or none: the program meets it at the
    // write of its second or its first 512.
    if (c.ending == Ending::file_size_limit)
        spawn.args.insert(spawn.args.begin(), { "/usr/bin/prlimit", "--fsize=600" });
    if (c.ending == Ending::disk_takes_nothing)
        spawn.args.insert(spawn.args.begin(), { "/usr/bin/prlimit", "--fsize=0" });
    Child run(spawn);
    if (!c.new_name) {
        ASSERT_TRUE(run.out().wait_for("OLD.YDRに上書きしてよろしいですか(Y/N)?", generous)) << run.out().text();
        run.write_input("y");
    }
    if (c.ending == Ending::stopped_mid_file) {
        ASSERT_TRUE(run.screen().wait_for("700ﾊﾞｲﾄ", generous)) << run.screen().text();
        run.signal(SIGINT);
    }
    if (c.ending == Ending::stopped_in_ready) {
        ASSERT_TRUE(run.screen().wait_for("Ready", generous)) << run.screen().text();
        run.signal(SIGINT);
    }
    ExitStatus status = run.wait();
    std::string out = run.out().text();
    std::string err = run.err().text();
    EXPECT_EQ(status.code, c.status) << describe(status) << "\n" << out << err;

    std::string sent = read_file(dir / "sent").value_or("");
    std::vector<std::string> kept = beside(dir.path(), name);
    if (c.ending == Ending::finished) {
        EXPECT_TRUE(same_bytes(read_file(dir / name).value_or(""), sent));
        EXPECT_TRUE(kept.empty());
        EXPECT_EQ(err, "");
    } else if (c.new_name) {
        EXPECT_TRUE(kept.empty());
        EXPECT_EQ(std::filesystem::exists(dir / name), c.kept > 0);
        if (c.kept) {
            EXPECT_TRUE(same_bytes(read_file(dir / name).value_or(""), sent.substr(0, c.kept)));
        }
        std::string note = c.note ? "talvek: NEW.YDR " + std::string(c.note) + "; talvek_check NEW.YDR tells more\n" : "";
        EXPECT_EQ(err, note);
    } else {
        EXPECT_EQ(read_file(dir / "OLD.YDR").value_or(""), old_backup);
        ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
        std::string note = "talvek: OLD.YDR is left as it was; " + std::string(c.note);
        if (c.kept) {
            EXPECT_TRUE(same_bytes(read_file(dir / kept[0]).value_or(""), sent.substr(0, c.kept)));
            note += kept[0] + c.note_end;
        }
        EXPECT_NE(err.find(note + "\n"), std::string::npos) << err;
    }
    expect_terminal_restored(run, status);
    if (c.ending != Ending::stopped_in_ready) {
        sender.wait();
        expect_line_restored(sender);
    }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ReplaceRule,
    ::testing::Values(ReplaceCase { "finished", Ending::finished, 0, 0, nullptr },
        ReplaceCase { "stopped_mid_file", Ending::stopped_mid_file, 0, 700, "700 bytes of the new backup are kept in " },
        ReplaceCase { "stopped_in_Ready", Ending::stopped_in_ready, 0, 0, "nothing was received" },
        ReplaceCase { "illegal_data", Ending::illegal_data, 255, 1500, "1500 bytes of the new backup are kept in " },
        ReplaceCase { "disk_limit", Ending::file_size_limit, 255, 600, "600 bytes of the new backup are kept in ",
            "; 424 more that were received could not be written" },
        ReplaceCase { "disk_takes_nothing", Ending::disk_takes_nothing, 255, 0, "none of the 512 bytes received could be written" },
        ReplaceCase { "new_name_finished", Ending::finished, 0, 0, nullptr, "", true },
        ReplaceCase { "new_name_stopped_mid_file", Ending::stopped_mid_file, 0, 700,
            "is not a whole backup: 700 bytes, cut in stream file 1 after 700 of its bytes", "", true },
        ReplaceCase { "new_name_stopped_in_Ready", Ending::stopped_in_ready, 0, 0, nullptr, "", true },
        ReplaceCase { "new_name_illegal_data", Ending::illegal_data, 255, 1500,
            "may not be a whole backup: it holds 1 stream file (1500 bytes) and the run did not finish", "", true }),
    [](const ::testing::TestParamInfo<ReplaceCase>& test) { return std::string(test.param.name); });

// A file its user cannot read is still there: the question is asked, and
// a Y replaces it as any other.
TEST(EndToEnd, AnUnreadableBackupIsAskedAboutAndReplacedWhole)
{
    TempDir dir;
    Device sender(dir.path(), "sender", { "send", "--files", "1200", "--stream-out", dir / "sent" });
    write_file(dir / "W.YDR", old_backup);
    ASSERT_EQ(::chmod((dir / "W.YDR").c_str(), 0222), 0);
    Spawn spawn = talvek(dir.path(), { "R", "W.YDR", "/W1" }, sender.tty());
    if (::geteuid() == 0) {
        // As a user without read permission: nobody, with the folder, the
        // file and the line its own.
        const uid_t nobody = 65534;
        ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown((dir / "W.YDR").c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(sender.tty().c_str(), nobody, nobody), 0);
        spawn.args.insert(spawn.args.begin(), { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" });
    }
    spawn.input = "y";
    Child run(spawn);
    ExitStatus status = run.wait();
    EXPECT_EQ(status.code, 0) << describe(status) << "\n" << run.out().text() << run.err().text();
    EXPECT_NE(run.out().text().find("W.YDRに上書きしてよろしいですか(Y/N)?Y\n"), std::string::npos) << run.out().text();
    ASSERT_EQ(::chmod((dir / "W.YDR").c_str(), 0644), 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "W.YDR").value_or(""), read_file(dir / "sent").value_or("-")));
    sender.wait();
    expect_line_restored(sender);
}

namespace {

// A user and a group of the test's own (useradd, groupadd), removed at the
// end; as root only.
class OtherUsers {
public:
    OtherUsers()
    {
        const std::string tag = std::to_string(::getpid());
        user = "talvek-u" + tag;
        group = "talvek-g" + tag;
        if (::geteuid() != 0) {
            why_not = "needs root to make a user and a group";
            return;
        }
        if (!run({ "/usr/sbin/groupadd", "--system", group }) || !run({ "/usr/sbin/useradd", "--system", "--no-create-home",
                "--shell", "/usr/sbin/nologin", "--user-group", user })) {
            why_not = "useradd or groupadd failed";
            return;
        }
        const struct passwd* entry = ::getpwnam(user.c_str());
        const struct group* team = ::getgrnam(group.c_str());
        if (!entry || !team) {
            why_not = "the user or the group made is not there";
            return;
        }
        uid = entry->pw_uid;
        own_gid = entry->pw_gid;
        gid = team->gr_gid;
    }
    ~OtherUsers()
    {
        if (uid != uid_t(-1))
            run({ "/usr/sbin/userdel", user });
        run({ "/usr/sbin/groupdel", group });
    }
    // setpriv's words for a process of the user, in the group or not.
    std::vector<std::string> as_user(bool in_group) const
    {
        std::vector<std::string> words = { "/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(own_gid) };
        words.push_back(in_group ? "--groups=" + std::to_string(gid) : "--clear-groups");
        return words;
    }

    std::string why_not; // empty: made
    std::string user;
    std::string group;
    uid_t uid = uid_t(-1);
    gid_t own_gid = gid_t(-1); // the user's own group
    gid_t gid = gid_t(-1);     // the test's group

private:
    static bool run(std::vector<std::string> args)
    {
        Spawn spawn;
        spawn.args = std::move(args);
        Child child(spawn);
        return child.wait().code == 0;
    }
};

}

// Another user's file replaced: its group stays where the runner is in it,
// and what could not be kept is said; a group that cannot be kept opens
// nothing to the runner's own group. A file that may be written in a folder
// that may not is refused with the folder named as the cause.
TEST(EndToEnd, AReplacedFileKeepsItsGroupWhereTheRunnerMayAndSaysWhatItCouldNot)
{
    OtherUsers users;
    if (!users.why_not.empty())
        GTEST_SKIP() << users.why_not;
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool in_group;
        bool folder_writable;
        // Afterwards: the status, the file's owner, group and mode, and what stderr says.
        int status;
        uid_t owner_after;
        gid_t group_after;
        mode_t mode_after;
        std::string err;
    };
    const Case cases[] = {
        { "root's team file, the runner in the team", 0, users.gid, 0660, true, true, 0, users.uid, users.gid, 0660,
            "talvek: B.YDR now belongs to " + users.user + ": its owner root could not be kept (Operation not permitted)\n" },
        { "the runner's own file of a team it has left", users.uid, users.gid, 0660, false, true, 0, users.uid, users.own_gid,
            0600, "talvek: B.YDR now has the group " + users.user + " with the rights of others: its group " + users.group
                + " could not be kept (Operation not permitted)\n" },
        { "a file that may be written in a folder that may not", 0, 0, 0666, false, false, 1, 0, 0, 0666,
            "talvek: B.YDR may be written, but its folder . takes no new file (Permission denied): a backup replaces a file by a "
            "new one written beside it\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Device sender(dir.path(), "sender", { "send", "--files", "1200", "--stream-out", dir / "sent" });
        ASSERT_EQ(::chown(sender.tty().c_str(), users.uid, 0), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), c.folder_writable ? 0777 : 0755), 0);
        write_file(dir / "B.YDR", old_backup);
        ASSERT_EQ(::chown((dir / "B.YDR").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod((dir / "B.YDR").c_str(), c.mode), 0);
        Spawn spawn = talvek(dir.path(), { "R", "B.YDR", "/W1" }, sender.tty());
        std::vector<std::string> as_user = users.as_user(c.in_group);
        spawn.args.insert(spawn.args.begin(), as_user.begin(), as_user.end());
        spawn.input = "y";
        Child run(spawn);
        ExitStatus status = run.wait();
        run.err().wait_closed(generous);
        EXPECT_EQ(status.code, c.status) << describe(status) << "\n" << run.out().text() << run.err().text();
        EXPECT_EQ(run.err().text(), "talvek: serial device " + sender.tty() + "\n" + c.err);
        struct stat after {};
        ASSERT_EQ(::stat((dir / "B.YDR").c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, c.owner_after);
        EXPECT_EQ(after.st_gid, c.group_after);
        EXPECT_EQ(after.st_mode & 07777, c.mode_after);
        std::string expected = c.status == 0 ? read_file(dir / "sent").value_or("-") : old_backup;
        EXPECT_TRUE(same_bytes(read_file(dir / "B.YDR").value_or(""), expected));
        EXPECT_TRUE(beside(dir.path(), "B.YDR").empty());
        if (c.status != 0)
            sender.child().signal(SIGTERM);
        sender.wait();
    }
}

// A FIFO is a name that is there; it is written as a stream while
// something reads it, and refused at once when nothing does. A FIFO to
// send from has no size, and is refused too.
TEST(EndToEnd, AFifoIsWrittenAsAStreamOrRefusedAndNeverWaitedFor)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "F.YDR").c_str(), 0600), 0);
    const std::string question = "F.YDRに上書きしてよろしいですか(Y/N)?Y\n";
    {
        Device sender(dir.path(), "sender", { "send", "--files", "1200", "--stream-out", dir / "sent" });
        Spawn spawn = talvek(dir.path(), { "R", "F.YDR", "/W1" }, sender.tty());
        spawn.input = "y";
        Child run(spawn);
        ExitStatus status = run.wait();
        EXPECT_EQ(status.code, 1) << describe(status);
        EXPECT_NE(run.out().text().find(question + "*** Cannot open output \"F.YDR\": No process reads this FIFO\n"),
            std::string::npos)
            << run.out().text();
        sender.wait();
        expect_line_restored(sender);
    }
    {
        // Read once talvek is done: the whole stream fits in the pipe.
        int reader = ::open((dir / "F.YDR").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        Device sender(dir.path(), "sender", { "send", "--files", "1200", "--stream-out", dir / "sent" });
        Spawn spawn = talvek(dir.path(), { "R", "F.YDR", "/W1" }, sender.tty());
        spawn.input = "y";
        Child run(spawn);
        ExitStatus status = run.wait();
        EXPECT_EQ(status.code, 0) << describe(status) << "\n" << run.out().text() << run.err().text();
        std::string got;
        char bytes[4096];
        ssize_t count;
        while ((count = ::read(reader, bytes, sizeof bytes)) > 0)
            got.append(bytes, size_t(count));
        ::close(reader);
        EXPECT_TRUE(same_bytes(got, read_file(dir / "sent").value_or("-")));
        EXPECT_TRUE(beside(dir.path(), "F.YDR").empty());
        sender.wait();
    }
    Device receiver(dir.path(), "receiver", { "receive" });
    Child restore(talvek(dir.path(), { "S", "F.YDR", "/W1" }, receiver.tty()));
    ExitStatus status = restore.wait();
    EXPECT_EQ(status.code, 1) << describe(status);
    EXPECT_NE(restore.out().text().find("*** Cannot open input \"F.YDR\": Not a regular file\n"), std::string::npos)
        << restore.out().text();
    receiver.wait();
    EXPECT_EQ(receiver.report()["bytes_received"], "0") << receiver.summary();
}

// Standard descriptors that the caller closed: a closed input is an ended
// one (the question is answered N at once), closed outputs take nothing.
TEST(EndToEnd, ClosedStandardDescriptorsAreNoneOfTalveksOwn)
{
    TempDir dir;
    write_file(dir / "OLD.YDR", old_backup);
    {
        Device sender(dir.path(), "sender", { "send", "--files", "1200" });
        Child run(through_shell(talvek(dir.path(), { "R", "OLD.YDR", "/W1" }, sender.tty()), "<&-"));
        ExitStatus status = run.wait();
        EXPECT_EQ(status.code, 1) << describe(status);
        EXPECT_NE(run.out().text().find("OLD.YDRに上書きしてよろしいですか(Y/N)?N\n"), std::string::npos)
            << run.out().text();
        EXPECT_EQ(read_file(dir / "OLD.YDR").value_or(""), old_backup);
        sender.wait();
        expect_line_restored(sender);
    }
    Device sender(dir.path(), "sender", { "send", "--files", "1200", "--stream-out", dir / "sent" });
    Child run(through_shell(talvek(dir.path(), { "R", "NEW.YDR", "/W1" }, sender.tty()), "<&- >&- 2>&-"));
    ExitStatus status = run.wait();
    EXPECT_EQ(status.code, 0) << describe(status);
    EXPECT_TRUE(same_bytes(read_file(dir / "NEW.YDR").value_or(""), read_file(dir / "sent").value_or("-")));
    sender.wait();
    expect_line_restored(sender);
}

// ---- signals ----

namespace {

class EndingSignal : public ::testing::TestWithParam<int> { };

}

// Every signal whose default ends a program ends talvek by that signal,
// after the clean-up: the file closed with what came, the line and the
// terminal given back.
TEST_P(EndingSignal, EndsTheRunByItselfWithEverythingPutBack)
{
    int number = GetParam();
    TempDir dir;
    BackupOnTerminal run(dir);
    ASSERT_TRUE(run.taking_bytes());
    run.backup.signal(number);
    ExitStatus status = run.backup.wait();
    ASSERT_TRUE(status.finished);
    EXPECT_EQ(status.signal, number) << describe(status) << "\n" << run.backup.err().text();
    run.expect_a_start_of_the_stream();
    EXPECT_TRUE(same_settings(run.backup.terminal_settings(), run.backup.terminal_settings_before()));
    run.sender.wait();
    expect_line_restored(run.sender);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, EndingSignal,
    ::testing::Values(SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX),
    [](const ::testing::TestParamInfo<int>& test) {
        int number = test.param;
        if (number >= SIGRTMIN)
            return "SIGRT" + std::to_string(number - SIGRTMIN);
        return "SIG" + std::string(sigabbrev_np(number));
    });

// ---- limits and changes ----

// What the program cannot hold is told before the port is opened (the
// device named does not exist, so a later message would say so).
TEST(EndToEnd, LimitsAreToldBeforeThePortOpens)
{
    TempDir dir;
    const std::string no_port = dir / "no-such-tty";
    int big = ::open((dir / "BIG.YDR").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(big, 0);
    ASSERT_EQ(::ftruncate(big, off_t(3) << 30), 0); // sparse: 3 GiB of nothing
    ::close(big);
    std::vector<std::string> many(40000, "/D");
    many.insert(many.begin(), "R");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        { { "R", dir / std::string(300, 'n') }, "*** Path too long (at most 4095 bytes, 255 in one name): " },
        { { "S", "BIG.YDR" }, "*** File too big (at most 2147483647 bytes): BIG.YDR\n" },
        { many, "*** Too many arguments (40002; at most 32766).\n" }, // with /P
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Child run(talvek(dir.path(), c.args, no_port));
        ExitStatus status = run.wait();
        EXPECT_EQ(status.code, 1) << describe(status);
        std::string out = run.out().text();
        EXPECT_EQ(out.substr(0, c.message.size()), c.message);
        EXPECT_EQ(out.find("RS-232C"), std::string::npos) << out;
    }
}

// A restore whose file is cut while it is sent fails; the device is not
// sent a shorter stream with an end byte of talvek's own as if it were the
// backup. The cut comes while talvek is stopped in the pause after the
// first stream file (shown as "idle").
TEST(EndToEnd, ABackupFileThatShrinksWhileItIsSentIsAReadError)
{
    TempDir dir;
    write_file(dir / "BACK.YDR", stream_of({ 800, 800 }));
    Device receiver(dir.path(), "receiver", { "receive" });
    Spawn spawn = talvek(dir.path(), { "S", "BACK.YDR", "/W2", "/D" }, receiver.tty());
    spawn.terminal = true;
    Child restore(spawn);
    ASSERT_TRUE(restore.screen().wait_for("idle", generous)) << restore.screen().text();
    restore.signal(SIGSTOP);
    ASSERT_TRUE(wait_stopped(restore.pid()));
    ASSERT_EQ(::truncate((dir / "BACK.YDR").c_str(), 1000), 0);
    restore.signal(SIGCONT);
    ExitStatus status = restore.wait();
    EXPECT_EQ(status.code, 255) << describe(status);
    EXPECT_NE(restore.err().text().find("*** Read error: The file changed its size while it was sent\n"),
        std::string::npos)
        << restore.err().text();
    EXPECT_NE(restore.out().text().find("異常終了"), std::string::npos) << restore.out().text();
    EXPECT_EQ(restore.out().text().find("完了"), std::string::npos) << restore.out().text();
    receiver.wait();
    expect_line_restored(receiver);
}
