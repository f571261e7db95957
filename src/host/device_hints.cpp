#include "host/device_hints.h"

#include "host/shown_text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool in_this_session(gid_t group)
{
    if (::getegid() == group)
        return true;
    int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = ::getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[size_t(i)] == group)
            return true;
    }
    return false;
}

bool listed_in(const struct group& entry, const struct passwd& user)
{
    if (user.pw_gid == entry.gr_gid)
        return true;
    for (char** member = entry.gr_mem; member && *member; ++member) {
        if (std::string(*member) == user.pw_name)
            return true;
    }
    return false;
}

std::string octal_mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

bool all_digits(const char* name)
{
    if (!*name)
        return false;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9')
            return false;
    }
    return true;
}

}

std::string open_failure_hint(const std::string& device, const PortOpenFailure& failure)
{
    if (failure.error == EACCES || failure.error == EPERM)
        return permission_hint(device);
    if (failure.error == EBUSY)
        return busy_hint(device, failure.lock_holder, failure.lock_path, failure.exclusive);
    return {};
}

std::string permission_hint(const std::string& device)
{
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0)
        return {};
    const struct group* group = ::getgrgid(info.st_gid);
    const struct passwd* owner = ::getpwuid(info.st_uid);
    std::string group_name = group ? group->gr_name : std::to_string(info.st_gid);
    bool group_may = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (!group || !group_may || info.st_gid == 0) {
        // Joining a group would not help: tell what the device allows.
        return device + " belongs to " + (owner ? owner->pw_name : std::to_string(info.st_uid)) + ":" + group_name
            + " with mode " + octal_mode(info.st_mode);
    }
    if (in_this_session(info.st_gid))
        return {};
    const struct passwd* user = ::getpwuid(::getuid());
    std::string user_name = user ? user->pw_name : "$USER";
    // getgrgid's entry is overwritten by the next lookup: look it up again.
    group = ::getgrgid(info.st_gid);
    if (user && group && listed_in(*group, *user))
        return "you are in the group " + group_name + " of " + device
            + ", but this login session is not yet: log in again (or start a shell with newgrp " + group_name + ")";
    return device + " is for the group " + group_name + ": join it with sudo usermod -aG " + group_name + " "
        + user_name + ", then log in again";
}

// The lock's path comes from where the device's links lead, and a
// process's name from whoever started it: both are shown escaped.
std::string busy_hint(const std::string& device, pid_t lock_holder, const std::string& lock_path, bool exclusive)
{
    // A program killed (SIGKILL) while it held the tty exclusive leaves it
    // so, as long as another program keeps it open (a pty's other side): a
    // process that has it open need not be the one that holds it.
    if (exclusive && lock_path.empty()) {
        pid_t pid = process_with_device_open(device);
        if (pid <= 0)
            return device + " is left exclusive (TIOCEXCL) with no lock naming a program that holds it: a program that "
                            "was killed may have left it so; it is free again once every program that has it open has closed it";
        std::string name = escape_controls(process_name(pid));
        return device + " is exclusive (TIOCEXCL) and no lock names its holder: " + (name.empty() ? "" : name + ", ") + "pid "
            + std::to_string(pid) + ", has it open and may hold it, or a program that was killed left it so";
    }
    const std::string lock = escape_controls(lock_path);
    if (!lock_path.empty() && lock_holder <= 0)
        return lock + " locks " + device + " but names no process: remove it if no program uses the device";
    if (lock_holder > 0 && ::kill(lock_holder, 0) != 0 && errno == ESRCH)
        return lock + " is left by pid " + std::to_string(lock_holder) + ", which has ended, and this user may not remove it";
    pid_t pid = lock_holder > 0 ? lock_holder : process_with_device_open(device);
    if (pid <= 0)
        return {};
    std::string name = escape_controls(process_name(pid));
    std::string text = device + " is in use by " + (name.empty() ? "" : name + ", ") + "pid " + std::to_string(pid);
    if (!lock_path.empty())
        text += ", which holds the lock " + lock;
    return text;
}

pid_t process_with_device_open(const std::string& device)
{
    struct stat wanted {};
    if (::stat(device.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode))
        return 0;
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return 0;
    pid_t found = 0;
    const std::string self = std::to_string(::getpid());
    while (const dirent* process = ::readdir(processes)) {
        if (!all_digits(process->d_name) || self == process->d_name)
            continue;
        std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* open_files = ::opendir(fds.c_str());
        if (!open_files)
            continue; // another user's, or gone
        while (const dirent* file = ::readdir(open_files)) {
            struct stat info {};
            if (all_digits(file->d_name) && ::stat((fds + "/" + file->d_name).c_str(), &info) == 0
                && S_ISCHR(info.st_mode) && info.st_rdev == wanted.st_rdev) {
                found = pid_t(std::atoi(process->d_name));
                break;
            }
        }
        ::closedir(open_files);
        if (found)
            break;
    }
    ::closedir(processes);
    return found;
}

std::string process_name(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[64];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    std::string name = got > 0 ? std::string(buffer, size_t(got)) : std::string();
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}
