// talvek on a real line without a terminal, as a script or CI runs it: the
// overwrite question answered from standard input, and an output file that
// cannot take the backup.
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace e2e;

namespace {

const std::string question = "OLD.YDRに上書きしてよろしいですか(Y/N)?";

struct AnswerCase {
    const char* name;
    const char* input;
    const char* echoed;
    int status;
    bool overwritten;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<AnswerCase>& test)
{
    std::string name = test.param.name;
    for (char& ch : name) {
        if (!isalnum(uint8_t(ch)))
            ch = '_';
    }
    return name;
}

class OverwriteQuestion : public ::testing::TestWithParam<AnswerCase> { };

}

TEST_P(OverwriteQuestion, IsAnsweredFromStandardInput)
{
    const AnswerCase& c = GetParam();
    TempDir dir;
    write_file(dir / "OLD.YDR", "old");
    Device sender(dir.path(), "sender", { "send", "--files", "1200", "--stream-out", dir / "sent" });
    Spawn spawn = talvek(dir.path(), { "R", "OLD.YDR", "/W1" }, sender.tty());
    spawn.input = c.input;
    Child run(spawn);
    ExitStatus status = run.wait();
    EXPECT_EQ(status.code, c.status) << describe(status) << "\n" << run.out().text() << run.err().text();

    std::string out = run.out().text();
    EXPECT_NE(out.find(question + c.echoed + "\n"), std::string::npos) << out;
    std::string file = read_file(dir / "OLD.YDR").value_or("");
    if (c.overwritten) {
        EXPECT_TRUE(same_bytes(file, read_file(dir / "sent").value()));
        EXPECT_NE(out.find("完了"), std::string::npos) << out;
    } else {
        EXPECT_EQ(file, "old");
        EXPECT_EQ(out.find("完了"), std::string::npos) << out;
        EXPECT_EQ(out.find("中断"), std::string::npos) << out;
    }
    sender.wait();
    EXPECT_EQ(sender.report()["settings_restored"], "1") << sender.summary();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, OverwriteQuestion,
    ::testing::Values(AnswerCase { "n", "n", "N", 1, false },
        AnswerCase { "other keys then y", "x1y", "Y", 0, true },
        AnswerCase { "end of input", "", "N", 1, false }),
    case_name);

// A backup onto /dev/full, behind a name talvek takes as a backup file:
// the question, Y, and then no byte reaches the disk.
struct FullDiskRun {
    ExitStatus status;
    std::string out;
    std::string err;
};

FullDiskRun back_up_onto_a_full_disk(const std::string& file_sizes)
{
    TempDir dir;
    EXPECT_EQ(::symlink("/dev/full", (dir / "FULL.YDR").c_str()), 0);
    Device sender(dir.path(), "sender", { "send", "--files", file_sizes });
    Spawn spawn = talvek(dir.path(), { "R", "FULL.YDR", "/W1" }, sender.tty());
    spawn.input = "Y";
    Child run(spawn);
    FullDiskRun result { run.wait(), run.out().text(), run.err().text() };
    sender.wait();
    expect_line_restored(sender);
    return result;
}

// Longer than the host's write buffer: a write fails.
TEST(EndToEnd, AFullDeviceAsTheBackupFileIsAWriteError)
{
    FullDiskRun run = back_up_onto_a_full_disk("1200,300");
    EXPECT_EQ(run.status.code, 255) << describe(run.status);
    EXPECT_NE(run.out.find("FULL.YDRに上書きしてよろしいですか(Y/N)?Y\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("*** Write error: No space left on device\n"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("異常終了"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("完了"), std::string::npos) << run.out;
}

// Shorter than the host's write buffer: it fails only when the file is
// closed, and the run is then no success.
TEST(EndToEnd, AShortBackupOntoAFullDiskFailsAtTheClose)
{
    FullDiskRun run = back_up_onto_a_full_disk("200,100");
    EXPECT_EQ(run.status.code, 255) << describe(run.status);
    EXPECT_NE(run.out.find("*** Cannot close \"FULL.YDR\": No space left on device\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err.find("Write error"), std::string::npos) << run.err;
}
