// talvek_check: what it says of whole, cut, illegal and empty backup files,
// its exit statuses, and that "talvek S would send it" is what the send
// loop does with the same file on the virtual PC-9801.
#include "sim/device.h"
#include "sim/stream_generator.h"
#include "support/backup_check.h"
#include "support/e2e.h"
#include "support/transfer_loop.h"

#include <gtest/gtest.h>

namespace {

using namespace e2e;

struct CheckCase {
    const char* name;
    std::string bytes;
    int status;                       // of talvek_check
    std::vector<int64_t> file_sizes;  // ended by an end byte
    size_t files_sent;                // the device stores these many
    bool send_fails;                  // the send loop ends with "*** Illegal data format."
    const char* says;                 // a line of the report
};

std::vector<CheckCase> cases()
{
    auto files = generate_stream_files(5, { 300, 40, 120 });
    std::string stream = join_stream(files);
    std::string later_broken = files[0] + "VORUN x"; // byte 7 of a later signature is a space
    std::string first_without_hed = "VORUN   HEX" + files[0].substr(11);
    return {
        { "whole", stream, 0, { 300, 40, 120 }, 3, false, "whole: it ends with the end byte of stream file 3" },
        // A later file's 9th to 11th bytes are not compared.
        { "whole, a later file with any bytes after VORUN and three spaces", files[0] + "VORUN   xyz\x1A", 0, { 300, 12 },
            2, false, "talvek S would send it: 2 stream files" },
        { "cut after the signature", stream.substr(0, 360), 1, { 300, 40 }, 3, false,
            "cut: it ends at offset 360, 20 bytes into stream file 3" },
        { "cut inside a later signature", stream.substr(0, 345), 1, { 300, 40 }, 2, true,
            "cut: it ends at offset 345, 5 bytes into stream file 3, inside its signature" },
        { "cut inside the first signature", "VORUN   H", 1, {}, 0, true,
            "talvek S would send 0 stream files and the start of the next, then stop" },
        { "empty", "", 1, {}, 0, false, "cut: the file is empty" },
        { "illegal first byte", "x" + stream.substr(1), 2, {}, 0, true,
            "illegal: at offset 0 stream file 1 has 0x78 'x' where its signature has 0x56 'V'" },
        { "illegal: the first file must have HED", first_without_hed, 2, {}, 0, true,
            "at offset 10 stream file 1 has 0x58 'X' where its signature has 0x44 'D'" },
        { "illegal in a later signature", later_broken, 2, { 300 }, 1, true,
            "illegal: at offset 306 stream file 2 has 0x78 'x' where its signature has 0x20" },
        // Two end bytes in a row: the second is a stream file of one byte,
        // which breaks its signature.
        { "an end byte where a signature begins", files[0] + "\x1A", 2, { 300 }, 1, true, "has 0x1A" },
    };
}

TEST(BackupCheck, ReportsSizesVerdictAndWhatASendRunWouldDo)
{
    TempDir dir;
    for (const CheckCase& c : cases()) {
        SCOPED_TRACE(c.name);
        BackupChecker checker;
        // In two pieces: the position carries over from one to the next.
        checker.add(c.bytes.substr(0, c.bytes.size() / 2));
        checker.add(c.bytes.substr(c.bytes.size() / 2));
        BackupCheck check = checker.finish();
        EXPECT_EQ(exit_status(check), c.status);
        EXPECT_EQ(check.size, int64_t(c.bytes.size()));
        EXPECT_EQ(check.file_sizes, c.file_sizes);
        EXPECT_EQ(check.files_sent, c.files_sent);
        EXPECT_EQ(check.send_fails, c.send_fails);

        // The program: its report and its exit status.
        write_file(dir / "backup.ydr", c.bytes);
        Spawn spawn;
        spawn.args = { program("talvek_check"), dir / "backup.ydr" };
        Child child(spawn);
        ExitStatus status = child.wait();
        EXPECT_EQ(status.code, c.status) << describe(status);
        EXPECT_NE(child.out().text().find(c.says), std::string::npos) << child.out().text();
        EXPECT_EQ(child.err().text(), "");

        // The send loop with the same file: the device stores what the
        // check said would be sent.
        VirtualPc pc;
        pc.disk().put("A:\\BACKUP.YDR", c.bytes);
        SimulatedDevice device;
        device.start_receive();
        pc.plug(device);
        LoopSetup sending;
        sending.mode = 'S';
        sending.file_wait_seconds = 1;
        RunResult sent = run_transfer_loop(pc, sending);
        EXPECT_EQ(sent.exit_status, c.send_fails ? -1 : 0);
        EXPECT_EQ(device.stored_files().size(), c.files_sent);
        EXPECT_EQ(sent.out.find("*** Illegal data format.") != std::string::npos, c.send_fails) << sent.out;
    }
}

TEST(BackupCheck, CommandLineConventions)
{
    TempDir dir;
    write_file(dir / "-whole", generate_stream_files(1, { 100 })[0]);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        { { "--help" }, 0, "usage: talvek_check [options] FILE", "" },
        { { "-h" }, 0, "Exit status: 0 whole, 1 cut", "" },
        { { "--version" }, 0, "talvek_check (talvek 1.20)", "" },
        { { "--", "-whole" }, 0, "-whole: 100 bytes, 1 stream file", "" },
        { { "--quiet", "--", "-whole" }, 0, "", "" },
        { {}, 3, "", "talvek_check: name the backup file\nTry 'talvek_check --help'." },
        { { "--size" }, 3, "", "unknown option --size" },
        { { "-x", "-whole" }, 3, "", "unknown option -x" },
        { { "--quiet=yes", "x" }, 3, "", "--quiet takes no value" },
        { { "a", "b" }, 3, "", "one backup file at a time" },
        { { "missing.ydr" }, 3, "", "talvek_check: missing.ydr: No such file or directory" },
        { { "." }, 3, "", "talvek_check: .: Is a directory" },
    };
    for (const Case& c : cases) {
        Spawn spawn;
        spawn.args = { program("talvek_check") };
        spawn.args.insert(spawn.args.end(), c.args.begin(), c.args.end());
        spawn.dir = dir.path();
        spawn.env = { { "LC_ALL", "C" } };
        Child child(spawn);
        ExitStatus status = child.wait();
        std::string what = c.args.empty() ? "(nothing)" : c.args[0];
        EXPECT_EQ(status.code, c.status) << what;
        if (*c.out == '\0')
            EXPECT_EQ(child.out().text(), "") << what;
        else
            EXPECT_NE(child.out().text().find(c.out), std::string::npos) << what << ": " << child.out().text();
        if (*c.err == '\0')
            EXPECT_EQ(child.err().text(), "") << what;
        else
            EXPECT_NE(child.err().text().find(c.err), std::string::npos) << what << ": " << child.err().text();
    }
}

}
