#include "support/modem_lines.h"

#include "host/exclusive_port.h"
#include "support/tty_cable.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char* on_off(bool on)
{
    return on ? "on " : "off";
}

ModemInputs inputs_of(int bits)
{
    return { (bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_CAR) != 0, (bits & TIOCM_RNG) != 0 };
}

constexpr int poll_interval_ms = 20;

}

std::string describe(const ModemInputs& inputs)
{
    char text[64];
    std::snprintf(text, sizeof text, "CTS %s  DSR %s  CD %s  RI %s", on_off(inputs.cts), on_off(inputs.dsr),
        on_off(inputs.cd), on_off(inputs.ri));
    std::string line = text;
    return line.substr(0, line.find_last_not_of(' ') + 1);
}

std::string what_changed(const ModemInputs& before, const ModemInputs& now)
{
    std::string text;
    auto note = [&](const char* name, bool was, bool is) {
        if (was == is)
            return;
        if (!text.empty())
            text += ", ";
        text += std::string(name) + (is ? " went on" : " went off");
    };
    note("CTS", before.cts, now.cts);
    note("DSR", before.dsr, now.dsr);
    note("CD", before.cd, now.cd);
    note("RI", before.ri, now.ri);
    return text;
}

void ModemLineLog::show(double seconds, const ModemInputs& now)
{
    if (m_shown && now == *m_shown)
        return;
    std::string change = m_shown ? what_changed(*m_shown, now) : "";
    std::fprintf(m_out, "%8.2f s  %s%s\n", seconds, describe(now).c_str(), change.empty() ? "" : ("   (" + change + ")").c_str());
    if (!now.cts && (!m_shown || m_shown->cts))
        std::fprintf(m_out, "          CTS is off: talvek cannot send (a three-wire cable, or the device is off or "
                            "holds its RTS off)\n");
    std::fflush(m_out);
    m_shown = now;
}

int watch_modem_lines(const LineWatch& watch, const volatile int* interrupted, FILE* out)
{
    const char* path = watch.path.c_str();
    PortOpenFailure failure;
    ExclusivePort port = open_exclusive(watch.path, watch.lock_directory, failure);
    if (port.fd < 0) {
        std::fprintf(stderr, "talvek_device: %s\n", port_open_error(watch.path, failure).c_str());
        return 2;
    }
    int fd = port.fd;
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "talvek_device: %s: %s\n", path, why.c_str());
        close_exclusive(port);
        return 2;
    };
    int original = 0;
    if (::ioctl(fd, TIOCMGET, &original) != 0) {
        if (errno == ENOTTY || errno == EINVAL)
            return fail("has no modem lines (a pty has none): give a serial port");
        return fail(std::strerror(errno));
    }

    int on = (watch.rts ? TIOCM_RTS : 0) | (watch.dtr ? TIOCM_DTR : 0);
    int off = (TIOCM_RTS | TIOCM_DTR) & ~on;
    if ((on && ::ioctl(fd, TIOCMBIS, &on) != 0) || (off && ::ioctl(fd, TIOCMBIC, &off) != 0))
        return fail(std::string("cannot set RTS and DTR: ") + std::strerror(errno));

    std::fprintf(out, "%s: its RTS %s, its DTR %s; Ctrl-C ends\n", path, watch.rts ? "on" : "off",
        watch.dtr ? "on" : "off");
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    ModemLineLog log(out);
    int status = 0;
    while (!*interrupted && (!watch.seconds || elapsed() < *watch.seconds)) {
        int bits = 0;
        if (::ioctl(fd, TIOCMGET, &bits) != 0) {
            std::fprintf(stderr, "talvek_device: %s: %s\n", path,
                errno == EIO || errno == ENXIO ? "the device went away" : std::strerror(errno));
            status = 1;
            break;
        }
        log.show(elapsed(), inputs_of(bits));
        ::poll(nullptr, 0, poll_interval_ms);
    }

    // The port's own lines as they were found.
    int restore_on = original & (TIOCM_RTS | TIOCM_DTR);
    int restore_off = (TIOCM_RTS | TIOCM_DTR) & ~original;
    if (restore_on)
        ::ioctl(fd, TIOCMBIS, &restore_on);
    if (restore_off)
        ::ioctl(fd, TIOCMBIC, &restore_off);
    close_exclusive(port);
    return status;
}
