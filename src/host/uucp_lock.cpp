#include "host/uucp_lock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The locks this process holds, where a signal handler can reach them.
constinit SignalSafeList<UucpLock> held;

bool held_here(const std::string& path)
{
    bool found = false;
    held.for_each([&](UucpLock& lock) { found = found || lock.path() == path; });
    return found;
}

std::string read_small_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    char buffer[64];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return got > 0 ? std::string(buffer, size_t(got)) : std::string();
}

bool process_gone(pid_t pid)
{
    // EPERM: it is there, as another user's.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Writes this process's lock text into a new file beside the lock, to be
// linked to the lock's name whole: no reader ever sees half a lock.
int write_draft(const std::string& draft)
{
    ::unlink(draft.c_str()); // a draft of a dead process with our pid
    int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno;
    char text[16];
    int length = std::snprintf(text, sizeof text, "%10d\n", int(::getpid()));
    // Readable by everyone, whatever the umask: other programs read the pid.
    ::fchmod(fd, 0644);
    bool written = ::write(fd, text, size_t(length)) == length;
    int error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(draft.c_str());
        return error ? error : EIO;
    }
    return 0;
}

}

std::string UucpLock::host_directory()
{
    for (const char* directory : { "/run/lock", "/var/lock" }) {
        struct stat info {};
        if (::stat(directory, &info) == 0 && S_ISDIR(info.st_mode))
            return directory;
    }
    return {};
}

std::string UucpLock::name_for(const std::string& device)
{
    std::string path = device;
    if (char* resolved = ::realpath(device.c_str(), nullptr)) {
        path = resolved;
        std::free(resolved);
    }
    const std::string dev = "/dev/";
    if (path.compare(0, dev.size(), dev) == 0)
        path.erase(0, dev.size());
    else if (size_t slash = path.rfind('/'); slash != std::string::npos)
        path.erase(0, slash + 1);
    for (char& c : path) {
        if (c == '/')
            c = '_';
    }
    return "LCK.." + path;
}

pid_t UucpLock::parse_pid(const std::string& text)
{
    size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos || text[at] < '0' || text[at] > '9')
        return 0;
    long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > INT_MAX)
            return 0;
    }
    if (text.find_first_not_of(" \n", at) != std::string::npos)
        return 0;
    return pid_t(value);
}

UucpLock::Outcome UucpLock::take(const std::string& device, const std::string& directory)
{
    Outcome outcome;
    if (directory.empty())
        return outcome;
    outcome.path = directory + "/" + name_for(device);
    std::string draft = directory + "/LTMP." + std::to_string(::getpid());
    // Our own pid in a lock we do not hold: left by a process that had it
    // before us.
    auto stale = [&](pid_t pid) { return pid > 0 && (pid == ::getpid() ? !held_here(outcome.path) : process_gone(pid)); };
    // A stale lock removed leaves room for the next try; one that comes
    // back each time is another program's, taking the device just now.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A folder this user may not write (or a file in the draft's way)
        // takes no lock of ours; the lock of a live program there still
        // holds the device.
        if (int error = write_draft(draft)) {
            pid_t pid = parse_pid(read_small_file(outcome.path));
            if (::access(outcome.path.c_str(), F_OK) == 0 && !stale(pid)) {
                outcome.error = EBUSY;
                outcome.holder = pid;
            } else {
                outcome.not_taken = draft + ": " + std::strerror(error);
            }
            return outcome;
        }
        int linked = ::link(draft.c_str(), outcome.path.c_str());
        int error = errno;
        ::unlink(draft.c_str());
        if (linked == 0) {
            outcome.lock.reset(new UucpLock(outcome.path));
            return outcome;
        }
        if (error != EEXIST) {
            outcome.not_taken = outcome.path + ": " + std::strerror(error);
            return outcome;
        }
        pid_t pid = parse_pid(read_small_file(outcome.path));
        if (stale(pid) && ::unlink(outcome.path.c_str()) == 0)
            continue;
        outcome.error = EBUSY;
        outcome.holder = pid;
        return outcome;
    }
    outcome.error = EBUSY;
    return outcome;
}

UucpLock::UucpLock(std::string path)
    : m_path(std::move(path))
{
    held.add(*this);
}

UucpLock::~UucpLock()
{
    held.remove(*this);
    if (parse_pid(read_small_file(m_path)) == ::getpid())
        ::unlink(m_path.c_str());
}

void uucp_locks_remove_now()
{
    held.for_each([](UucpLock& lock) {
        if (lock.m_held) {
            ::unlink(lock.m_path.c_str());
            lock.m_held = 0;
        }
    });
}
