// The host's files as the virtual PC-9801's disk: binary, with the system's
// errno values, and a call that blocks does not stop the machine.
#include "machine/host/blocking_calls.h"
#include "machine/host/host_clock.h"
#include "machine/host/posix_disk.h"
#include "machine/pc98.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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

std::atomic<bool> stop_key_taken { false };
void stop_key_handler() { stop_key_taken = true; }

// A FIFO nobody reads blocks the open for writing; the STOP key, due
// meanwhile, must still be taken.
TEST_F(PosixDiskTest, TheMachineKeepsTakingInterruptsWhileAFileCallBlocks)
{
    std::string fifo = directory + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    HostClock clock;
    BlockingCalls calls(clock);
    PosixDisk slow_disk(&calls);
    Pc98 machine(Pc98::Setup {}, clock);
    machine.attach_disk(&slow_disk);
    machine.make_current();
    machine.program_starts();
    calls.serve(&machine);
    stop_key_taken = false;

    std::atomic<bool> reader_gave_up { false };
    std::thread reader([&] {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_key_taken && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reader_gave_up = !stop_key_taken;
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(fd);
    });
    vector_set(vector_stop_key, stop_key_handler);
    machine.scheduler().after(milliseconds(5), [&] { machine.press_stop(); });
    MachineFile* file = file_open(fifo.c_str(), "wb");
    bool taken_before_open_returned = stop_key_taken;
    reader.join();
    calls.serve(nullptr);

    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(taken_before_open_returned);
    EXPECT_FALSE(reader_gave_up);
    if (file)
        file_close(file);
    vector_set(vector_stop_key, Pc98::default_vector(vector_stop_key));
}

}
