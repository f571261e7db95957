#include "host/posix_disk.h"

#include "host/blocking_calls.h"
#include "host/shown_text.h"
#include "transfer/stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <random>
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

bool try_again(ssize_t result)
{
    return result < 0 && errno == EINTR && !BlockingCalls::given_up();
}

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Syncs the directory that holds `path`, so that a rename in it lasts.
void sync_directory_of(const std::string& path)
{
    std::string directory = directory_of(path);
    int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A new file beside `target`: "<target>.XXXXXX", or "talvek.XXXXXX" in the
// same directory when that name would be too long. -1 and errno on failure.
int create_beside(const std::string& target, std::string& created)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    std::string stem = target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem + ".";
        for (int i = 0; i < 6; ++i)
            name += letters[random() % (sizeof letters - 1)];
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = name;
            return fd;
        }
        if (errno == ENAMETOOLONG && stem == target) {
            stem = directory_of(target) + "talvek";
            continue;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

class PosixFile final : public DiskFile {
public:
    PosixFile(int fd, bool for_writing, BlockingCalls* calls, std::vector<std::string>* notices = nullptr,
        std::string target = {}, std::string beside = {}, std::vector<std::string> not_kept = {},
        std::string created = {})
        : m_fd(fd)
        , m_writing(for_writing)
        , m_calls(calls)
        , m_notices(notices)
        , m_target(std::move(target))
        , m_beside(std::move(beside))
        , m_not_kept(std::move(not_kept))
        , m_created(std::move(created))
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
        ++m_received;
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
            off_t at = ::lseek(m_fd, off_t(position), from_end ? SEEK_END : SEEK_SET);
            if (at < 0) {
                error = errno;
                return;
            }
            m_offset = int64_t(at);
            // The size found at the end is the one every read must meet.
            if (from_end)
                m_size = int64_t(at) - position;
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

    void mark_complete() override { m_complete = true; }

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
        if (!m_beside.empty())
            error = replace_or_keep(error);
        if (!m_created.empty() && !m_complete)
            tell_cut_backup();
        return error;
    }

private:
    // A new file that a run did not finish is no backup to restore
    // unlooked at; one that received nothing is no file at all.
    void tell_cut_backup()
    {
        if (m_written == 0) {
            run(m_calls, [&] { ::unlink(m_created.c_str()); });
            if (m_received > 0)
                note(m_created + " is not kept: none of the " + std::to_string(m_received)
                    + " bytes received could be written");
            return;
        }
        std::string size = std::to_string(m_written) + " bytes";
        if (m_received > m_written)
            size += " (" + std::to_string(m_received - m_written) + " more received could not be written)";
        std::string check = "; talvek_check " + m_created + " tells more";
        if (m_bytes_since_end == 0) {
            note(m_created + " may not be a whole backup: it holds " + std::to_string(m_end_bytes)
                + (m_end_bytes == 1 ? " stream file (" : " stream files (") + size + ") and the run did not finish"
                + check);
            return;
        }
        note(m_created + " is not a whole backup: " + size + ", cut in stream file " + std::to_string(m_end_bytes + 1)
            + " after " + std::to_string(m_bytes_since_end) + " of its bytes" + check);
    }

    // The new file takes the old one's place after a whole backup that
    // reached the disk; otherwise it is kept beside it (or removed when it
    // holds nothing), and the person is told.
    int replace_or_keep(int error)
    {
        if (m_complete && !error) {
            run(m_calls, [&] {
                if (::rename(m_beside.c_str(), m_target.c_str()) != 0)
                    error = errno;
                else
                    sync_directory_of(m_target);
            });
            if (!error) {
                for (const std::string& text : m_not_kept)
                    note(text);
                return 0;
            }
        }
        // What came and could not be written (a full disk) is told apart
        // from what never came.
        const std::string left = m_target + " is left as it was; ";
        const uint64_t unwritten = m_received - m_written;
        if (m_written == 0 && ::unlink(m_beside.c_str()) == 0) {
            note(left + (m_received == 0 ? "nothing was received"
                                         : "none of the " + std::to_string(m_received) + " bytes received could be written"));
        } else {
            note(left + std::to_string(m_written) + " bytes of the new backup are kept in " + m_beside
                + (unwritten ? "; " + std::to_string(unwritten) + " more that were received could not be written" : ""));
        }
        return error;
    }

    void note(const std::string& text)
    {
        if (m_notices)
            m_notices->push_back(text);
    }

    int fill()
    {
        m_buffer.resize(PosixDisk::read_buffer_size);
        m_position = 0;
        ssize_t got = -1;
        int error = 0;
        run(m_calls, [&] {
            do
                got = ::read(m_fd, m_buffer.data(), m_buffer.size());
            while (try_again(got));
            if (got < 0)
                error = errno;
        });
        m_buffer.resize(got > 0 ? size_t(got) : 0);
        if (error)
            return error;
        // A file that shrinks or grows while it is read is not the one
        // whose size the reader was told.
        if (m_size >= 0) {
            m_offset += got;
            // At the end, the file itself is asked too: bytes read ahead
            // before a change would hide it.
            struct stat status {};
            bool changed = got == 0 && (m_offset < m_size || (::fstat(m_fd, &status) == 0 && status.st_size != m_size));
            if (m_offset > m_size || changed) {
                m_buffer.clear();
                return error_size_changed;
            }
        }
        return 0;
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
                if (try_again(written))
                    continue;
                if (written <= 0) {
                    error = written < 0 ? errno : ENOSPC;
                    break;
                }
                done += size_t(written);
            }
            m_written += done;
            for (size_t i = 0; i < done; ++i) {
                if (uint8_t(m_buffer[i]) == end_byte) {
                    ++m_end_bytes;
                    m_bytes_since_end = 0;
                } else {
                    ++m_bytes_since_end;
                }
            }
        });
        m_buffer.clear();
        return error;
    }

    int m_fd;
    bool m_writing;
    BlockingCalls* m_calls;
    std::vector<std::string>* m_notices;
    std::string m_target; // writing beside: the file to replace
    std::string m_beside;
    std::vector<std::string> m_not_kept; // told once the old file is replaced
    std::string m_created;
    bool m_complete = false;
    uint64_t m_received = 0; // given to write_byte
    uint64_t m_written = 0;  // taken by the file
    uint64_t m_end_bytes = 0;       // of what was written: the stream files ended
    uint64_t m_bytes_since_end = 0; // and the bytes of the one after them
    std::vector<char> m_buffer;
    size_t m_position = 0; // reading: the next byte of m_buffer
    int64_t m_offset = 0;  // reading: the descriptor's position
    int64_t m_size = -1;   // reading: the size found at the end, once looked for
};

std::string user_name(uid_t uid)
{
    const struct passwd* entry = ::getpwuid(uid);
    return entry ? escape_controls(entry->pw_name) : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    const struct group* entry = ::getgrgid(gid);
    return entry ? escape_controls(entry->gr_name) : std::to_string(gid);
}

// The new file beside `old` gets the old one's owner, group and mode where
// this user may give them: the owner only by root, the group by a member
// of it. Where the group cannot be kept, the new group gets no more than
// others had: a team's file must not open up to the runner's own group.
// Returns what could not be kept, one line each.
std::vector<std::string> keep_owner_group_mode(int fd, const struct stat& old, const std::string& target)
{
    std::vector<std::string> not_kept;
    mode_t mode = old.st_mode & 07777;
    struct stat now {};
    // The owner first: a change of owner clears the set-id bits.
    int owner_error = ::fchown(fd, old.st_uid, gid_t(-1)) == 0 ? 0 : errno;
    if (owner_error && ::fstat(fd, &now) == 0 && now.st_uid != old.st_uid) {
        not_kept.push_back(target + " now belongs to " + user_name(now.st_uid) + ": its owner " + user_name(old.st_uid)
            + " could not be kept (" + std::strerror(owner_error) + ")");
        mode &= mode_t(~S_ISUID);
    }
    int group_error = ::fchown(fd, uid_t(-1), old.st_gid) == 0 ? 0 : errno;
    if (group_error && ::fstat(fd, &now) == 0 && now.st_gid != old.st_gid) {
        mode = (mode & mode_t(~(S_ISGID | S_IRWXG))) | (mode & S_IRWXG & ((mode & S_IRWXO) << 3));
        not_kept.push_back(target + " now has the group " + group_name(now.st_gid) + " with the rights of others: its group "
            + group_name(old.st_gid) + " could not be kept (" + std::strerror(group_error) + ")");
    }
    ::fchmod(fd, mode);
    return not_kept;
}

// Opens what is not a regular file without waiting for its other end; a
// FIFO that nobody reads is refused rather than waited for.
int open_stream(const std::string& path, bool fifo, int& error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = (errno == ENXIO && fifo) ? error_no_reader : errno;
        return -1;
    }
    // Opened: from now on a write waits (on the helper thread) for room.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}

const char* host_error_text(int error)
{
    switch (error) {
    case error_not_regular_file:
        return "Not a regular file";
    case error_no_reader:
        return "No process reads this FIFO";
    case error_size_changed:
        return "The file changed its size while it was sent";
    default:
        return nullptr;
    }
}

PosixDisk::Opened PosixDisk::open_for_writing(const std::string& path, int& error)
{
    Opened opened;
    // Twice at most: a file that appears between the look and the open is
    // looked at again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                error = errno;
                return opened;
            }
            // A new name: what the run gets stays under it.
            opened.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
            if (opened.fd >= 0 || errno != EEXIST) {
                error = opened.fd >= 0 ? 0 : errno;
                if (opened.fd >= 0)
                    opened.created = path;
                return opened;
            }
            continue;
        }
        std::string target = path;
        if (S_ISLNK(status.st_mode)) {
            if (::stat(path.c_str(), &status) != 0) {
                if (errno != ENOENT) {
                    error = errno;
                    return opened;
                }
                // A link to nothing: the file it names is made.
                opened.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
                error = opened.fd >= 0 ? 0 : errno;
                return opened;
            }
            char* resolved = ::realpath(path.c_str(), nullptr);
            if (!resolved) {
                error = errno;
                return opened;
            }
            target = resolved;
            std::free(resolved);
        }
        if (S_ISDIR(status.st_mode)) {
            error = EISDIR;
            return opened;
        }
        if (!S_ISREG(status.st_mode)) {
            opened.fd = open_stream(target, S_ISFIFO(status.st_mode), error);
            return opened;
        }
        // A file that could not be written is not replaced either.
        int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) {
            error = errno;
            return opened;
        }
        ::close(probe);
        opened.fd = create_beside(target, opened.beside);
        if (opened.fd < 0) {
            error = errno;
            // The file may be written, but it is replaced by a new one in its folder.
            if (error == EACCES || error == EROFS || error == EPERM) {
                std::string folder = directory_of(target);
                m_notices.push_back(target + " may be written, but its folder " + (folder.empty() ? std::string(".") : folder)
                    + " takes no new file (" + std::strerror(error) + "): a backup replaces a file by a new one written beside it");
            }
            return opened;
        }
        opened.not_kept = keep_owner_group_mode(opened.fd, status, target);
        opened.target = target;
        error = 0;
        return opened;
    }
    error = EEXIST;
    return opened;
}

std::unique_ptr<DiskFile> PosixDisk::open(const std::string& path, bool for_writing, int& error)
{
    error = 0;
    if (for_writing) {
        Opened opened;
        run(m_calls, [&] { opened = open_for_writing(path, error); });
        if (opened.fd < 0)
            return nullptr;
        return std::make_unique<PosixFile>(
            opened.fd, true, m_calls, &m_notices, opened.target, opened.beside, std::move(opened.not_kept),
            opened.created);
    }
    int fd = -1;
    run(m_calls, [&] {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            error = errno;
        else if (S_ISDIR(status.st_mode))
            error = EISDIR; // opens for reading, but is no file to back up into
        else if (!S_ISREG(status.st_mode))
            error = error_not_regular_file;
        if (error) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    });
    if (fd < 0)
        return nullptr;
    return std::make_unique<PosixFile>(fd, false, m_calls);
}

bool PosixDisk::exists(const std::string& path)
{
    bool there = false;
    run(m_calls, [&] {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return;
        // A directory is never replaced: its open fails on its own.
        struct stat followed {};
        there = !(::stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode));
    });
    return there;
}

int PosixDisk::size(const std::string& path, int64_t& size)
{
    int error = 0;
    run(m_calls, [&] {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0)
            error = errno;
        else if (!S_ISREG(status.st_mode))
            error = error_not_regular_file;
        else
            size = int64_t(status.st_size);
    });
    return error;
}
