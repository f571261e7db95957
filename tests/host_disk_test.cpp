// The host's files as the virtual PC-9801's disk: binary, with the system's
// errno values, and a call that blocks does not stop the machine.
#include "host/blocking_calls.h"
#include "host/host_clock.h"
#include "host/posix_disk.h"
#include "host/signals.h"
#include "machine/pc98.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <vector>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class PosixDiskTest : public ::testing::Test {
protected:
    PosixDiskTest()
    {
        char pattern[] = "/tmp/talvek-disk-XXXXXX";
        directory = ::mkdtemp(pattern);
    }
    ~PosixDiskTest() override { std::system(("rm -rf " + directory).c_str()); }

    std::string directory;
    PosixDisk disk;
};

TEST_F(PosixDiskTest, EveryByteComesBackAsWrittenAcrossManyBuffers)
{
    std::string bytes;
    for (size_t i = 0; i < 3 * PosixDisk::read_buffer_size + 17; ++i)
        bytes += char((i * 7) % 256); // 0x1A, CR and LF among them
    std::string path = directory + "/Z950917.YDR";
    int error = -1;
    auto out = disk.open(path, true, error);
    ASSERT_TRUE(out);
    for (char byte : bytes)
        ASSERT_EQ(out->write_byte(uint8_t(byte)), 0);
    int64_t written = 0;
    EXPECT_EQ(out->tell(written), 0);
    EXPECT_EQ(written, int64_t(bytes.size()));
    EXPECT_EQ(out->close(), 0);

    auto in = disk.open(path, false, error);
    ASSERT_TRUE(in);
    int64_t size = 0;
    ASSERT_EQ(in->seek(0, true), 0);
    ASSERT_EQ(in->tell(size), 0);
    EXPECT_EQ(size, int64_t(bytes.size()));
    ASSERT_EQ(in->seek(0, false), 0);
    std::string read;
    uint8_t byte = 0;
    bool end = false;
    while (in->read_byte(byte, end) == 0 && !end)
        read += char(byte);
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(in->close(), 0);
}

TEST_F(PosixDiskTest, FailuresCarryTheSystemsErrno)
{
    struct Case {
        std::string path;
        bool for_writing;
        int error;
    };
    const Case cases[] = {
        { directory + "/missing/Z950917.YDR", true, ENOENT },
        { directory + "/none.YDR", false, ENOENT },
        { directory, false, EISDIR },
        { directory, true, EISDIR },
    };
    for (const Case& c : cases) {
        int error = 0;
        EXPECT_FALSE(disk.open(c.path, c.for_writing, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST_F(PosixDiskTest, AFullDiskIsReportedAtAWriteWithinAFewHundredBytesAndAgainAtTheClose)
{
    int error = 0;
    auto full = disk.open("/dev/full", true, error);
    ASSERT_TRUE(full);
    int failure = 0;
    size_t written = 0;
    while (!failure && written < 4096) {
        failure = full->write_byte('x');
        ++written;
    }
    EXPECT_EQ(failure, ENOSPC);
    EXPECT_LE(written, PosixDisk::write_buffer_size);
    full->write_byte('y');
    EXPECT_EQ(full->close(), ENOSPC);
}

// A FIFO that something holds open and never reads: a write blocks once
// the pipe is full.
struct StuckReader {
    int fd;
    explicit StuckReader(const std::string& fifo)
        : fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK))
    {
    }
    ~StuckReader() { ::close(fd); }
    void drain()
    {
        char bytes[4096];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
    }
};

std::string read_all(const std::string& path)
{
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t got;
    while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, size_t(got));
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

void put(const std::string& path, const std::string& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}

// Every name in the folder but the ones given.
std::vector<std::string> others(const std::string& directory, const std::vector<std::string>& known)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::string name = entry.path().filename();
        if (std::find(known.begin(), known.end(), name) == known.end())
            names.push_back(name);
    }
    return names;
}

// A backup written over an old file replaces it only when it is whole; an
// unfinished one keeps both, and says where the new bytes are.
TEST_F(PosixDiskTest, AnOldFileIsReplacedOnlyByAWholeBackup)
{
    struct Case {
        const char* name;
        bool old_file;
        std::string received;
        bool complete;
        // What the name holds afterwards (nothing: no file), and what is
        // kept beside it.
        std::optional<std::string> after;
        std::optional<std::string> beside;
        std::string notice; // the start of it; empty: none
    };
    const Case cases[] = {
        { "finished over an old file", true, "new bytes", true, "new bytes", std::nullopt, "" },
        { "stopped over an old file", true, "new", false, "old backup", "new", "B.YDR is left as it was; 3 bytes of the new backup are kept in " },
        { "stopped before a byte", true, "", false, "old backup", std::nullopt, "B.YDR is left as it was; nothing was received" },
        { "stopped, no old file", false, "part\x1Apa", false, "part\x1Apa", std::nullopt,
            "B.YDR is not a whole backup: 7 bytes, cut in stream file 2 after 2 of its bytes; talvek_check " },
        { "stopped after an end byte, no old file", false, "part\x1A", false, "part\x1A", std::nullopt,
            "B.YDR may not be a whole backup: it holds 1 stream file (5 bytes) and the run did not finish; talvek_check " },
        { "stopped before a byte, no old file", false, "", false, std::nullopt, std::nullopt, "" },
        { "finished, no old file", false, "whole", true, "whole", std::nullopt, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = directory + "/" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::string path = folder + "/B.YDR";
        if (c.old_file) {
            put(path, "old backup");
            ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
        }
        PosixDisk replacing;
        int error = 0;
        auto file = replacing.open(path, true, error);
        ASSERT_TRUE(file) << std::strerror(error);
        for (char byte : c.received)
            ASSERT_EQ(file->write_byte(uint8_t(byte)), 0);
        EXPECT_EQ(read_all(path), c.old_file ? "old backup" : "") << "nothing is written over it meanwhile";
        if (c.complete)
            file->mark_complete();
        EXPECT_EQ(file->close(), 0);

        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.after.has_value());
        if (c.after) {
            EXPECT_EQ(read_all(path), *c.after);
        }
        std::vector<std::string> beside = others(folder, { "B.YDR" });
        ASSERT_EQ(beside.size(), c.beside ? 1u : 0u);
        if (c.beside) {
            EXPECT_EQ(read_all(folder + "/" + beside[0]), *c.beside);
        }
        if (c.notice.empty()) {
            EXPECT_TRUE(replacing.notices().empty());
        } else {
            ASSERT_EQ(replacing.notices().size(), 1u);
            EXPECT_EQ(replacing.notices()[0].substr(folder.size() + 1, c.notice.size()), c.notice);
            if (c.beside) {
                EXPECT_NE(replacing.notices()[0].find(folder + "/" + beside[0]), std::string::npos);
            }
        }
        struct stat status {};
        if (c.old_file) {
            ASSERT_EQ(::stat(path.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0604u) << "the old file's mode is kept";
        }
    }
}

// A link is followed: the file it names is replaced, the link stays.
TEST_F(PosixDiskTest, ALinkedBackupIsReplacedBehindItsLink)
{
    ASSERT_EQ(::mkdir((directory + "/real").c_str(), 0700), 0);
    put(directory + "/real/B.YDR", "old");
    ASSERT_EQ(::symlink("real/B.YDR", (directory + "/LINK.YDR").c_str()), 0);
    int error = 0;
    auto file = disk.open(directory + "/LINK.YDR", true, error);
    ASSERT_TRUE(file);
    file->write_byte('n');
    file->mark_complete();
    EXPECT_EQ(file->close(), 0);
    struct stat status {};
    ASSERT_EQ(::lstat((directory + "/LINK.YDR").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read_all(directory + "/real/B.YDR"), "n");
    EXPECT_TRUE(others(directory + "/real", { "B.YDR" }).empty());
}

// Existence is the file system's: names that cannot be read are there
// too, and no look waits for a FIFO's other end.
TEST_F(PosixDiskTest, WhatIsThereIsToldByTheFileSystem)
{
    put(directory + "/unreadable", "x");
    ASSERT_EQ(::chmod((directory + "/unreadable").c_str(), 0222), 0);
    ASSERT_EQ(::mkfifo((directory + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("nowhere", (directory + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink(".", (directory + "/to-folder").c_str()), 0);
    const std::pair<const char*, bool> cases[] = {
        { "unreadable", true }, { "fifo", true }, { "dangling", true },
        { "to-folder", false }, { ".", false }, { "missing", false },
    };
    for (const auto& [name, there] : cases)
        EXPECT_EQ(disk.exists(directory + "/" + name), there) << name;

    // Reading takes regular files only; a FIFO nobody reads is refused
    // for writing, not waited for.
    int error = 0;
    EXPECT_FALSE(disk.open(directory + "/fifo", false, error));
    EXPECT_EQ(error, error_not_regular_file);
    EXPECT_FALSE(disk.open(directory + "/fifo", true, error));
    EXPECT_EQ(error, error_no_reader);
    StuckReader reader(directory + "/fifo");
    auto stream = disk.open(directory + "/fifo", true, error);
    ASSERT_TRUE(stream);
    stream->write_byte('s');
    EXPECT_EQ(stream->close(), 0);
    char got = 0;
    EXPECT_EQ(::read(reader.fd, &got, 1), 1);
    EXPECT_EQ(got, 's');
}

// A file whose size changes after the reader was told it is a read error
// at the end, not a shorter or longer backup.
TEST_F(PosixDiskTest, AFileThatChangesSizeWhileItIsReadIsAReadError)
{
    for (off_t changed : { off_t(100), off_t(5000) }) {
        SCOPED_TRACE(changed);
        std::string path = directory + "/B.YDR";
        put(path, std::string(1000, 'b'));
        int error = 0;
        auto file = disk.open(path, false, error);
        ASSERT_TRUE(file);
        int64_t size = 0;
        ASSERT_EQ(file->seek(0, true), 0);
        ASSERT_EQ(file->tell(size), 0);
        ASSERT_EQ(file->seek(0, false), 0);
        uint8_t byte = 0;
        bool end = false;
        ASSERT_EQ(file->read_byte(byte, end), 0);
        ASSERT_EQ(::truncate(path.c_str(), changed), 0);
        int failure = 0;
        for (int64_t i = 1; i <= size && !failure; ++i)
            failure = file->read_byte(byte, end);
        EXPECT_EQ(failure, error_size_changed);
        EXPECT_STREQ(host_error_text(failure), "The file changed its size while it was sent");
        file->close();
    }
}

std::atomic<bool> stop_key_taken { false };
void stop_key_handler() { stop_key_taken = true; }

// A machine on the host's clock whose files go through BlockingCalls.
struct ServedMachine {
    HostClock clock;
    BlockingCalls calls { clock };
    PosixDisk disk { &calls };
    Pc98 machine { Pc98::Setup {}, clock };
    ServedMachine()
    {
        machine.attach_disk(&disk);
        machine.make_current();
        machine.program_starts();
        calls.serve(&machine);
    }
    ~ServedMachine() { calls.serve(nullptr); }
};

// More than any pipe holds.
constexpr size_t more_than_a_pipe = 2 * 1024 * 1024;

// Writes more than a pipe holds; the signal that ended the run meanwhile.
std::optional<int> signal_ending_writes(MachineFile* file)
{
    try {
        for (size_t i = 0; i < more_than_a_pipe; ++i)
            file_putc('x', file);
    } catch (const HostSignalExit& exit) {
        return exit.signal;
    }
    return std::nullopt;
}

// A write blocks on a full FIFO; the STOP key, due meanwhile, must still
// be taken.
TEST_F(PosixDiskTest, TheMachineKeepsTakingInterruptsWhileAFileCallBlocks)
{
    std::string fifo = directory + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StuckReader reader(fifo);
    ServedMachine served;
    stop_key_taken = false;

    std::atomic<bool> reader_gave_up { false };
    std::thread drainer([&] {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_key_taken && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader_gave_up = !stop_key_taken;
        ::fcntl(reader.fd, F_SETFL, 0);
        char bytes[65536];
        while (::read(reader.fd, bytes, sizeof bytes) > 0) {
        }
    });
    vector_set(vector_stop_key, stop_key_handler);
    MachineFile* file = file_open(fifo.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    served.machine.scheduler().after(milliseconds(5), [&] { served.machine.press_stop(); });
    bool taken_before_the_writes_returned = false;
    for (size_t i = 0; i < more_than_a_pipe && !stop_key_taken; ++i)
        file_putc('x', file);
    taken_before_the_writes_returned = stop_key_taken;
    file_close(file);
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); // a writer's end for the drainer
    vector_set(vector_stop_key, Pc98::default_vector(vector_stop_key));
    // The drainer ends at the FIFO's end of file.
    drainer.join();
    EXPECT_TRUE(taken_before_the_writes_returned);
    EXPECT_FALSE(reader_gave_up);
}

// The run is ended (a second Ctrl-C) while a write blocks on a FIFO that
// is never read: the write is given up and the ending goes on.
TEST_F(PosixDiskTest, AnEndingRunGivesUpABlockedWrite)
{
    std::string fifo = directory + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StuckReader reader(fifo);
    ServedMachine served;
    MachineFile* file = file_open(fifo.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    served.machine.scheduler().after(milliseconds(200), [] { throw HostSignalExit { SIGINT }; });
    std::optional<int> ended_by = signal_ending_writes(file);
    EXPECT_EQ(ended_by, SIGINT) << "the writes went through a FIFO nobody read";
    // Closing after the ending: its last write gets little time too.
    served.calls.serve(nullptr);
    served.calls.end_quickly(SIGINT);
    EXPECT_NE(served.machine.program_ended(), 0u);
    reader.drain();
}

// SIGTERM stops a transfer as STOP does, which a program held in a host
// call cannot see: after a grace the run is ended instead.
TEST_F(PosixDiskTest, SigtermDuringABlockedWriteEndsTheRun)
{
    std::string fifo = directory + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StuckReader reader(fifo);
    ServedMachine served;
    SignalWatch signals(served.machine);
    signals.blocked_since = [&] { return served.calls.blocked_since(); };
    served.clock.add(signals);
    MachineFile* file = file_open(fifo.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Sent once the write blocks; the helper thread takes no signals.
    std::thread sender([&] {
        while (served.calls.blocked_since() < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(::getpid(), SIGTERM);
    });
    std::optional<int> ended_by = signal_ending_writes(file);
    sender.join();
    served.clock.remove(signals);
    EXPECT_EQ(ended_by, SIGTERM);
    EXPECT_EQ(signals.termination(), SIGTERM);
    served.calls.serve(nullptr);
    served.calls.end_quickly(SIGTERM);
    served.machine.program_ended();
    reader.drain();
}

}
