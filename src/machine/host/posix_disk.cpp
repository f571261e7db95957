#include "machine/host/posix_disk.h"

#include "machine/host/blocking_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void run(BlockingCalls* calls, const std::function<void()>& call)
{
    if (calls)
        calls->run(call);
    else
        call();
}

class PosixFile final : public DiskFile {
public:
    PosixFile(int fd, bool for_writing, BlockingCalls* calls)
        : m_fd(fd)
        , m_writing(for_writing)
        , m_calls(calls)
    {
        m_buffer.reserve(for_writing ? PosixDisk::write_buffer_size : PosixDisk::read_buffer_size);
    }
    ~PosixFile() override
    {
        if (m_fd >= 0)
            close();
    }

    int read_byte(uint8_t& byte, bool& end) override
    {
        end = false;
        if (m_position == m_buffer.size()) {
            if (int error = fill())
                return error;
            if (m_buffer.empty()) {
                end = true;
                return 0;
            }
        }
        byte = uint8_t(m_buffer[m_position++]);
        return 0;
    }

    int write_byte(uint8_t byte) override
    {
        m_buffer.push_back(char(byte));
        return m_buffer.size() >= PosixDisk::write_buffer_size ? flush() : 0;
    }

    int seek(int64_t position, bool from_end) override
    {
        if (int error = flush())
            return error;
        m_buffer.clear();
        m_position = 0;
        int error = 0;
        run(m_calls, [&] {
            if (::lseek(m_fd, off_t(position), from_end ? SEEK_END : SEEK_SET) < 0)
                error = errno;
        });
        return error;
    }

    int tell(int64_t& position) override
    {
        off_t at = ::lseek(m_fd, 0, SEEK_CUR);
        if (at < 0)
            return errno;
        position = m_writing ? int64_t(at) + int64_t(m_buffer.size()) : int64_t(at) - int64_t(m_buffer.size() - m_position);
        return 0;
    }

    int close() override
    {
        int error = flush();
        int fd = m_fd;
        m_fd = -1;
        bool writing = m_writing;
        run(m_calls, [&] {
            // A character device or a pipe cannot be synced; that is no failure.
            if (writing && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP && !error)
                error = errno;
            if (::close(fd) != 0 && !error)
                error = errno;
        });
        return error;
    }

private:
    int fill()
    {
        m_buffer.resize(PosixDisk::read_buffer_size);
        m_position = 0;
        ssize_t got = -1;
        int error = 0;
        run(m_calls, [&] {
            do
                got = ::read(m_fd, m_buffer.data(), m_buffer.size());
            while (got < 0 && errno == EINTR);
            if (got < 0)
                error = errno;
        });
        m_buffer.resize(got > 0 ? size_t(got) : 0);
        return error;
    }

    // Bytes that cannot be written are dropped with the error: the caller
    // learns of the failure at the write that found it, or at the close.
    int flush()
    {
        if (!m_writing || m_buffer.empty())
            return 0;
        int error = 0;
        run(m_calls, [&] {
            size_t done = 0;
            while (done < m_buffer.size()) {
                ssize_t written = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0) {
                    error = written < 0 ? errno : ENOSPC;
                    break;
                }
                done += size_t(written);
            }
        });
        m_buffer.clear();
        return error;
    }

    int m_fd;
    bool m_writing;
    BlockingCalls* m_calls;
    std::vector<char> m_buffer;
    size_t m_position = 0; // reading: the next byte of m_buffer
};

}

std::unique_ptr<DiskFile> PosixDisk::open(const std::string& path, bool for_writing, int& error)
{
    int fd = -1;
    error = 0;
    run(m_calls, [&] {
        int flags = for_writing ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = errno;
            return;
        }
        // A directory opens for reading, but is no file to back up into.
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
            ::close(fd);
            fd = -1;
            error = EISDIR;
        }
    });
    if (fd < 0)
        return nullptr;
    return std::make_unique<PosixFile>(fd, for_writing, m_calls);
}
