// The command line as the program reads it: modes, options and their
// values, every ending with its message and exit status, and the backup
// path with its default name and extension.
#include "front/command_line.h"
#include "front/paths.h"
#include "front/settings.h"
#include "front/usage.h"
#include "sim/virtual_pc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// What parse_command_line left behind when it returned.
struct Parsed {
    char mode = 0;
    uint16_t speed_code = 0;
    std::string path;
    uint16_t verbose = 0;
    int16_t file_wait_seconds = 0;
    uint16_t queue_size = 0;
};

struct ParseOutcome {
    RunResult result;
    std::optional<Parsed> parsed; // empty when the program ended
};

// Runs the start of the program (date, then arguments) on `pc` and keeps
// the settings if parse_command_line returns.
ParseOutcome parse_on(VirtualPc& pc, std::vector<std::string> args)
{
    args.insert(args.begin(), "TALVEK");
    ParseOutcome outcome;
    outcome.result = pc.run([&] {
        std::vector<const char*> argv;
        for (const auto& word : args)
            argv.push_back(word.c_str());
        argv.push_back(nullptr);
        read_start_date();
        RunSettings settings;
        parse_command_line(int16_t(args.size()), argv.data(), &settings);
        outcome.parsed = Parsed { settings.mode, settings.speed_code, settings.path, verbose, file_wait_seconds,
            queue_size };
        return int16_t(0);
    });
    return outcome;
}

ParseOutcome parse(std::vector<std::string> args, const Pc98::Setup& setup = {})
{
    VirtualPc pc(setup);
    return parse_on(pc, std::move(args));
}

std::string usage_output()
{
    VirtualPc pc;
    return pc.run([] {
                 show_usage();
                 return int16_t(0);
             })
        .out;
}

std::string join(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& arg : args)
        text += "[" + arg + "]";
    return text;
}

TEST(CommandLine, AcceptedArgumentsGiveTheirSettings)
{
    struct Case {
        std::vector<std::string> args;
        char mode;
        uint16_t speed_code;
        int16_t wait;
        uint16_t queue;
        uint16_t verbose;
        std::string path;
    };
    const std::vector<Case> cases = {
        { { "R" }, 'R', 8, 2, 1024, 0, "Z950917.YDR" },
        { { "r" }, 'R', 8, 2, 1024, 0, "Z950917.YDR" },
        { { "Receive" }, 'R', 8, 2, 1024, 0, "Z950917.YDR" },
        { { "send", "FOO" }, 'S', 8, 2, 1024, 0, "FOO.YDR" },
        { { "Sx", "A.DAT" }, 'S', 8, 2, 1024, 0, "A.DAT" },
        { { "R", "/S300" }, 'R', 2, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/S600" }, 'R', 3, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/S1200" }, 'R', 4, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/S2400" }, 'R', 5, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "-S4800" }, 'R', 6, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/s9600" }, 'R', 7, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/S19200" }, 'R', 8, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/S9600baud" }, 'R', 7, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/S+9600" }, 'R', 7, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/S 1200" }, 'R', 4, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/S300", "/S9600" }, 'R', 7, 2, 1024, 0, "Z950917.YDR" },
        { { "R", "/W1" }, 'R', 8, 1, 1024, 0, "Z950917.YDR" },
        { { "R", "-w9" }, 'R', 8, 9, 1024, 0, "Z950917.YDR" },
        { { "R", "/W3x" }, 'R', 8, 3, 1024, 0, "Z950917.YDR" },
        { { "R", "/W5", "/W4" }, 'R', 8, 4, 1024, 0, "Z950917.YDR" },
        { { "R", "/T32" }, 'R', 8, 2, 32, 0, "Z950917.YDR" },
        { { "R", "/t32767" }, 'R', 8, 2, 32767, 0, "Z950917.YDR" },
        { { "R", "/Dxyz" }, 'R', 8, 2, 1024, 1, "Z950917.YDR" },
        { { "R", "-d" }, 'R', 8, 2, 1024, 1, "Z950917.YDR" },
        { { "R", "A.DAT", "B.DAT" }, 'R', 8, 2, 1024, 0, "B.DAT" },
        { { "S", "/W3", "FOO", "/T64", "/D", "/S2400" }, 'S', 5, 3, 64, 1, "FOO.YDR" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        ParseOutcome outcome = parse(c.args);
        ASSERT_TRUE(outcome.parsed.has_value()) << outcome.result.out;
        EXPECT_EQ(outcome.result.out, "");
        EXPECT_EQ(outcome.parsed->mode, c.mode);
        EXPECT_EQ(outcome.parsed->speed_code, c.speed_code);
        EXPECT_EQ(outcome.parsed->file_wait_seconds, c.wait);
        EXPECT_EQ(outcome.parsed->queue_size, c.queue);
        EXPECT_EQ(outcome.parsed->verbose, c.verbose);
        EXPECT_EQ(outcome.parsed->path, c.path);
    }
}

TEST(CommandLine, EveryEndingHasItsMessageAndStatus)
{
    const std::string usage = usage_output();
    ASSERT_FALSE(usage.empty());
    const std::string missing_command = "*** Missing command.\r\n";
    const std::string missing_filename = "*** Missing filename.\r\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int16_t status;
    };
    const std::vector<Case> cases = {
        { {}, usage, 1 },
        { { "/?" }, usage, 0 },
        { { "-?" }, usage, 0 },
        { { "/?junk", "/X", "/S1" }, usage, 0 },
        { { "-?", "R" }, usage, 0 },
        { { "Xyz" }, missing_command, 1 },
        { { "/S9600" }, missing_command, 1 },
        { { "/D" }, missing_command, 1 },
        { { "-" }, missing_command, 1 },
        { { "" }, missing_command, 1 },
        { { "?" }, missing_command, 1 },
        { { "R", "/S1234" }, "*** Invalid parameter: /S1234", 1 },
        { { "R", "/S" }, "*** Invalid parameter: /S", 1 },
        { { "R", "/S65836" }, "*** Invalid parameter: /S65836", 1 },
        { { "R", "/S-300" }, "*** Invalid parameter: /S-300", 1 },
        { { "R", "/Sfast" }, "*** Invalid parameter: /Sfast", 1 },
        { { "R", "/W0" }, "*** Invalid parameter: /W0", 1 },
        { { "R", "/W10" }, "*** Invalid parameter: /W10", 1 },
        { { "R", "/W65537" }, "*** Invalid parameter: /W65537", 1 },
        { { "R", "/W99999999999" }, "*** Invalid parameter: /W99999999999", 1 },
        // 2^32 + 1 and 2^32 + 19200: read in 32 bits without a bound, they
        // would come out as /W1 and /S19200.
        { { "R", "/W4294967297" }, "*** Invalid parameter: /W4294967297", 1 },
        { { "R", "/S4294986496" }, "*** Invalid parameter: /S4294986496", 1 },
        { { "R", "-w" }, "*** Invalid parameter: -w", 1 },
        { { "R", "/T31" }, "*** Invalid parameter: /T31", 1 },
        { { "R", "/T32768" }, "*** Invalid parameter: /T32768", 1 },
        { { "R", "/T65568" }, "*** Invalid parameter: /T65568", 1 },
        { { "R", "/T" }, "*** Invalid parameter: /T", 1 },
        { { "R", "/X" }, "*** Unknown parameter: /X", 1 },
        { { "R", "-x5" }, "*** Unknown parameter: -x5", 1 },
        { { "R", "/" }, "*** Unknown parameter: /", 1 },
        { { "R", "/W0", "/?" }, "*** Invalid parameter: /W0", 1 },
        { { "R", "/?", "/W0" }, usage, 0 },
        { { "R", "/D", "-?x" }, usage, 0 },
        { { "R", "/X", "/S1" }, "*** Unknown parameter: /X", 1 },
        { { "R", "/S1", "/X" }, "*** Invalid parameter: /S1", 1 },
        { { "S" }, missing_filename, 1 },
        { { "S", "C:\\BACKUP\\" }, missing_filename, 1 },
        { { "S", ".BAK" }, missing_filename, 1 },
        { { "S", "/D", "/T100", "/S9600" }, missing_filename, 1 },
        { { "S", "/S1" }, "*** Invalid parameter: /S1", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        VirtualPc pc;
        RunScript script;
        script.args = c.args;
        RunResult result = pc.run_program(script);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.console, "");
    }
}

// The count of arguments is 16 bits wide: 32766 of them are read (and the
// last one refused for what it is), one more is too many.
TEST(CommandLine, ArgumentsUpTo32766AreRead)
{
    struct Case {
        size_t arguments;
        std::string out;
    };
    const Case cases[] = {
        { 32766, "*** Unknown parameter: /X" },
        { 32767, "*** Too many arguments (32767; at most 32766).\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        RunScript script;
        script.args.assign(c.arguments - 2, "/D");
        script.args.insert(script.args.begin(), "R");
        script.args.push_back("/X");
        VirtualPc pc;
        RunResult result = pc.run_program(script);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.exit_status, 1);
    }
}

TEST(CommandLine, EachRunOnOneMachineStartsFromTheDefaults)
{
    VirtualPc pc;
    ParseOutcome first = parse_on(pc, { "R", "/D", "/W5", "/T100" });
    ASSERT_TRUE(first.parsed.has_value());
    pc.run([] {
        stop_requested = 1;
        return int16_t(0);
    });

    ParseOutcome second = parse_on(pc, { "R" });
    ASSERT_TRUE(second.parsed.has_value());
    EXPECT_EQ(second.parsed->verbose, 0);
    EXPECT_EQ(second.parsed->file_wait_seconds, 2);
    EXPECT_EQ(second.parsed->queue_size, 1024);
    uint16_t stop = 1;
    pc.run([&] {
        stop = stop_requested;
        return int16_t(0);
    });
    EXPECT_EQ(stop, 0);
}

TEST(CommandLine, DefaultNameComesFromTheMachineDate)
{
    struct Case {
        MachineDate date;
        std::string path;
    };
    const std::vector<Case> cases = {
        { { 1995, 9, 17 }, "Z950917.YDR" },
        { { 2001, 3, 4 }, "Z010304.YDR" },
        { { 2000, 12, 31 }, "Z001231.YDR" },
        { { 1999, 1, 1 }, "Z990101.YDR" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Pc98::Setup setup;
        setup.date = c.date;
        ParseOutcome outcome = parse({ "R", "/D" }, setup);
        ASSERT_TRUE(outcome.parsed.has_value());
        EXPECT_EQ(outcome.parsed->path, c.path);
    }
}

// ---- paths ----

// make_backup_path on a machine with `setup`: the path, or the output and
// status of the ending.
struct PathOutcome {
    RunResult result;
    std::optional<std::string> path;
};

PathOutcome backup_path(const char* file_argument, char mode, const Pc98::Setup& setup = {})
{
    const MachineDate date { 1995, 9, 17 };
    VirtualPc pc(setup);
    PathOutcome outcome;
    outcome.result = pc.run([&] {
        char path[path_capacity + 1];
        make_backup_path(file_argument, mode, date, path);
        outcome.path = path;
        return int16_t(0);
    });
    return outcome;
}

struct PathCase {
    const char* argument; // null: no file argument
    std::string path;
};

void expect_receive_paths(const std::vector<PathCase>& cases, const Pc98::Setup& setup = {})
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument ? c.argument : "(none)");
        PathOutcome outcome = backup_path(c.argument, 'R', setup);
        ASSERT_TRUE(outcome.path.has_value()) << outcome.result.out;
        EXPECT_EQ(*outcome.path, c.path);
    }
}

TEST(BackupPath, ReceivePathsOnThePc98)
{
    const std::string d70(70, 'D');
    const std::string d78(78, 'D');
    const std::string d65(65, 'D');
    const std::string long_directory = d70 + "\\F";
    const std::string past_window = d78 + "\\FOO.DAT";
    expect_receive_paths({
        { nullptr, "Z950917.YDR" },
        { "", "Z950917.YDR" },
        { "FOO", "FOO.YDR" },
        { "FOO.", "FOO." },
        { "FOO.DAT", "FOO.DAT" },
        { "foo.dat", "foo.dat" },
        { "LONGFILENAME.DATA", "LONGFILE.DAT" },
        { "A.B.C", "A.B.C" },
        { "..", "..\\Z950917.YDR" },
        { ".", ".\\Z950917.YDR" },
        { "C:\\X\\..", "C:\\X\\..\\Z950917.YDR" },
        { "C:", "C:Z950917.YDR" },
        { "A:FOO", "A:FOO.YDR" },
        { "C:\\BACKUP\\", "C:\\BACKUP\\Z950917.YDR" },
        { "C:/BACKUP/", "C:/BACKUP/Z950917.YDR" },
        { "\\", "\\Z950917.YDR" },
        { ".BAK", "Z950917.BAK" },
        { "C:\\BACKUP\\.BAK", "C:\\BACKUP\\Z950917.BAK" },
        { "   FOO", "FOO.YDR" },
        { "DIR.X\\FOO", "DIR.X\\FOO.YDR" },
        { "A/B\\C.TXT", "A/B\\C.TXT" },
        { "X:Y:Z", "X:Y:Z.YDR" },
        { "AB:C", "AB:C.YDR" },
        // Shift-JIS: 83 5C, 95 5C and 94 5C end in the backslash code.
        { "\x83\x5C\x83\x74\x83\x67", "\x83\x5C\x83\x74\x83\x67.YDR" },
        { "\x95\x5C", "\x95\x5C.YDR" },
        { "\x95\x5C.DAT", "\x95\x5C.DAT" },
        { "\x95\x5C\\\x94\x5C", "\x95\x5C\\\x94\x5C.YDR" },
        { "C:\\\x95\x5C\\", "C:\\\x95\x5C\\Z950917.YDR" },
        // A cut never leaves half a double-byte character behind.
        { "ABCDEFG\x83\x5C", "ABCDEFG.YDR" },
        { "ABCDEF\x83\x5C", "ABCDEF\x83\x5C.YDR" },
        { "A.BC\x83\x5C", "A.BC" },
        // The directory keeps 65 bytes and so loses its separator.
        { long_directory.c_str(), d65 + "\\F.YDR" },
        // Only the first 80 characters are looked at.
        { past_window.c_str(), d65 + "\\F.YDR" },
    });
}

TEST(BackupPath, SendModeNeedsAName)
{
    for (const char* argument : { static_cast<const char*>(nullptr), "", "C:", "C:\\BACKUP\\", "..", ".BAK" }) {
        SCOPED_TRACE(argument ? argument : "(none)");
        PathOutcome outcome = backup_path(argument, 'S');
        EXPECT_FALSE(outcome.path.has_value());
        EXPECT_EQ(outcome.result.out, "*** Missing filename.\r\n");
        EXPECT_EQ(outcome.result.exit_status, 1);
    }
    PathOutcome named = backup_path("C:\\BACKUP\\Z950917", 'S');
    ASSERT_TRUE(named.path.has_value());
    EXPECT_EQ(*named.path, "C:\\BACKUP\\Z950917.YDR");
}

TEST(BackupPath, WithoutADoubleByteTableTheBackslashCodeSeparates)
{
    Pc98::Setup setup;
    setup.conventions.lead_byte = nullptr;
    expect_receive_paths({
        { "\x95\x5C", "\x95\\Z950917.YDR" },
        { "\x83\x5C\x83\x74\x83\x67", "\x83\\\x83\x74\x83\x67.YDR" },
    },
        setup);
}

TEST(BackupPath, HostRulesSetSeparatorsDrivesAndLimits)
{
    Pc98::Setup setup;
    setup.conventions.path_rules = PathRules { "/", '/', false, 0, 0, 0, 0 };
    setup.conventions.lead_byte = nullptr;
    const std::string deep = "/" + std::string(200, 'd') + "/" + std::string(100, 'n') + ".backup";
    expect_receive_paths({
        { nullptr, "Z950917.YDR" },
        { "LONGFILENAME.DATA", "LONGFILENAME.DATA" },
        { "C:", "C:.YDR" },
        { "dir\\name", "dir\\name.YDR" },
        { "backup/", "backup/Z950917.YDR" },
        { "..", "../Z950917.YDR" },
        { "/home/u/.BAK", "/home/u/Z950917.BAK" },
        { deep.c_str(), deep },
    },
        setup);
}

TEST(BackupPath, HostPathIsKeptToTheBuffer)
{
    Pc98::Setup setup;
    setup.conventions.path_rules = PathRules { "/", '/', false, 0, 0, 0, 0 };
    const std::string huge = std::string(5000, 'd') + "/x.bin";
    PathOutcome outcome = backup_path(huge.c_str(), 'R', setup);
    ASSERT_TRUE(outcome.path.has_value());
    EXPECT_EQ(outcome.path->size(), path_capacity);
}

// ---- split_path and merge_path ----

TEST(SplitPath, PartsAndFlags)
{
    struct Case {
        const char* text;
        std::string drive, directory, name, extension;
        bool has_name, has_extension;
    };
    const std::vector<Case> cases = {
        { "", "", "", "", "", false, false },
        { "C:\\BACKUP\\Z950917.YDR", "C:", "\\BACKUP\\", "Z950917", ".YDR", true, true },
        { "FOO.", "", "", "FOO", ".", true, true },
        { ".BAK", "", "", "", ".BAK", false, true },
        { "A:..", "A:", "..", "", "", false, false },
        { "DIR.X/FOO", "", "DIR.X/", "FOO", "", true, false },
        { "LONGFILENAME.DATA", "", "", "LONGFILE", ".DAT", true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VirtualPc pc;
        PathParts parts {};
        pc.run([&] {
            split_path(c.text, &parts);
            return int16_t(0);
        });
        EXPECT_EQ(parts.drive, c.drive);
        EXPECT_EQ(parts.directory, c.directory);
        EXPECT_EQ(parts.name, c.name);
        EXPECT_EQ(parts.extension, c.extension);
        EXPECT_EQ(parts.has_name, c.has_name);
        EXPECT_EQ(parts.has_extension, c.has_extension);
    }
}

TEST(MergePath, JoinsPartsWithinThePathLimit)
{
    const std::string d65(65, 'D');
    struct Case {
        std::string drive, directory, name, extension, path;
    };
    const std::vector<Case> cases = {
        { "", "", "FOO", "", "FOO" },
        { "AB", "", "FOO", "DAT", "A:FOO.DAT" },
        { "", "DIR", "FOO", ".X", "DIR\\FOO.X" },
        { "", "DIR/", "FOO", ".X", "DIR/FOO.X" },
        { "", "DIR\\", "FOO", "", "DIR\\FOO" },
        // The 5C here is the second byte of a character, not a separator.
        { "", "\x95\x5C", "FOO", "", "\x95\x5C\\FOO" },
        { "C:", d65, "NAMEXXXX", ".DATA", "C:" + d65 + "\\NAMEXXXX.DAT" },
        { "C:", d65, "NAMEXXXXXXX\x83\x5C", ".X", "C:" + d65 + "\\NAMEXXXXXXX" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        VirtualPc pc;
        std::string path;
        pc.run([&] {
            char merged[path_capacity + 1];
            merge_path(c.drive.c_str(), c.directory.c_str(), c.name.c_str(), c.extension.c_str(), merged);
            path = merged;
            return int16_t(0);
        });
        EXPECT_EQ(path, c.path);
        EXPECT_LE(path.size(), 80u);
    }
}

}
