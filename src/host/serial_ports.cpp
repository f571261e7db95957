#include "host/serial_ports.h"

#include "host/device_hints.h"
#include "host/shown_text.h"
#include "host/uucp_lock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const std::string by_id_folder = "/dev/serial/by-id";

std::string small_file(const std::string& path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string resolved(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string result = real;
    std::free(real);
    return result;
}

std::vector<std::string> folder_names(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "4:64" as a device number; false when it is none.
bool parse_device_number(const std::string& text, dev_t& number)
{
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> major_number >> colon >> minor_number) || colon != ':')
        return false;
    number = makedev(major_number, minor_number);
    return true;
}

// The tty's sysfs name ("ttyS0"; "/" in a device name is "!" there).
std::string sysfs_name(const std::string& device)
{
    std::string name = device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : base_name(device);
    std::replace(name.begin(), name.end(), '/', '!');
    return name;
}

// The first driver above the tty's device that is not the serial core's
// own port and controller devices.
std::string driver_of(const std::string& tty_name)
{
    std::string device = resolved("/sys/class/tty/" + tty_name + "/device");
    for (std::string at = device; at.size() > std::string("/sys/devices").size(); at.erase(at.rfind('/'))) {
        std::string driver = resolved(at + "/driver");
        if (!driver.empty() && driver.find("/bus/serial-base/") == std::string::npos)
            return base_name(driver);
    }
    return {};
}

// A built-in UART whose chip the kernel did not find: type 0 (unknown).
bool empty_uart(const std::string& tty_name)
{
    std::string type = small_file("/sys/class/tty/" + tty_name + "/type");
    return type == "0";
}

std::vector<dev_t> console_devices()
{
    std::vector<dev_t> numbers;
    std::istringstream consoles(small_file("/proc/consoles"));
    std::string line;
    while (std::getline(consoles, line)) {
        size_t last = line.find_last_of(' ');
        dev_t number {};
        if (last != std::string::npos && parse_device_number(line.substr(last + 1), number))
            numbers.push_back(number);
    }
    std::istringstream active(small_file("/sys/class/tty/console/active"));
    std::string name;
    while (active >> name) {
        dev_t number {};
        struct stat info {};
        if (parse_device_number(small_file("/sys/class/tty/" + name + "/dev"), number))
            numbers.push_back(number);
        else if (::stat(("/dev/" + name).c_str(), &info) == 0 && S_ISCHR(info.st_mode))
            numbers.push_back(info.st_rdev);
    }
    return numbers;
}

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string named_pid(pid_t pid)
{
    std::string name = escape_controls(process_name(pid));
    return (name.empty() ? std::string() : name + " ") + "(pid " + std::to_string(pid) + ")";
}

// ttyS2 before ttyS10.
bool device_order(const std::string& a, const std::string& b)
{
    size_t a_digits = a.find_last_not_of("0123456789") + 1;
    size_t b_digits = b.find_last_not_of("0123456789") + 1;
    std::string a_stem = a.substr(0, a_digits);
    std::string b_stem = b.substr(0, b_digits);
    if (a_stem != b_stem || a_digits == a.size() || b_digits == b.size())
        return a < b;
    return std::stoul(a.substr(a_digits)) < std::stoul(b.substr(b_digits));
}

}

bool is_system_console(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    std::vector<dev_t> consoles = console_devices();
    return std::find(consoles.begin(), consoles.end(), info.st_rdev) != consoles.end();
}

std::vector<SerialPort> find_serial_ports()
{
    std::map<std::string, SerialPort> by_device;
    for (const std::string& name : folder_names("/sys/class/tty")) {
        struct stat link {};
        if (::lstat(("/sys/class/tty/" + name + "/device").c_str(), &link) != 0 || empty_uart(name))
            continue;
        std::string device = "/dev/" + name;
        std::replace(device.begin(), device.end(), '!', '/');
        // Only a node that is this tty: none, or another device under its
        // name, is no port to use.
        dev_t number {};
        struct stat node {};
        if (!parse_device_number(small_file("/sys/class/tty/" + name + "/dev"), number)
            || ::stat(device.c_str(), &node) != 0 || !S_ISCHR(node.st_mode) || node.st_rdev != number)
            continue;
        by_device[device] = SerialPort { device, {}, driver_of(name), false };
    }
    // A by-id name can lead to a tty that sysfs does not show as hardware.
    for (const std::string& name : folder_names(by_id_folder)) {
        std::string link = by_id_folder + "/" + name;
        std::string device = resolved(link);
        if (device.empty())
            continue;
        SerialPort& port = by_device[device];
        if (port.device.empty())
            port = SerialPort { device, {}, driver_of(sysfs_name(device)), false };
        if (port.by_id.empty() || link < port.by_id)
            port.by_id = link;
    }
    std::vector<SerialPort> ports;
    for (auto& [device, port] : by_device) {
        port.console = is_system_console(device);
        ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
        if (a.by_id.empty() != b.by_id.empty())
            return !a.by_id.empty();
        return a.by_id.empty() ? device_order(a.device, b.device) : a.by_id < b.by_id;
    });
    return ports;
}

std::string port_holder(const std::string& device, const std::string& lock_directory)
{
    if (!lock_directory.empty()) {
        pid_t locker = UucpLock::parse_pid(small_file(lock_directory + "/" + UucpLock::name_for(device)));
        if (process_alive(locker) && locker != ::getpid())
            return "locked by " + named_pid(locker);
    }
    if (pid_t user = process_with_device_open(device))
        return "open in " + named_pid(user);
    return "free";
}

std::string port_list_text(const std::vector<SerialPort>& ports, const std::string& lock_directory)
{
    std::string text;
    for (const SerialPort& port : ports) {
        text += (port.by_id.empty() ? "-" : escape_controls(port.by_id)) + "  " + escape_controls(port.device) + "  "
            + (port.driver.empty() ? "-" : port.driver) + "  " + port_holder(port.device, lock_directory);
        if (port.console)
            text += ", console";
        text += "\n";
    }
    return text;
}

std::string port_choice_hint(bool chosen, const std::string& default_device, const std::vector<SerialPort>& ports)
{
    std::string text = chosen ? "/Pdevice chooses the port" : default_device + " is only the default port; /Pdevice chooses another";
    if (ports.empty())
        return text + "; no serial port was found: plug the adapter in, then look at the end of dmesg and in "
            + by_id_folder + "/";
    text += "; ports found:";
    for (size_t i = 0; i < ports.size(); ++i) {
        const SerialPort& port = ports[i];
        text += (i ? ", " : " ") + escape_controls(port.by_id.empty() ? port.device : port.by_id);
        if (port.console)
            text += " (console)";
    }
    return text + "; talvek --list tells more";
}
