#include "support/modem_lines.h"

#include "host/host_message.h"
#include "host/tty_port.h"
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

int watch_modem_lines(const ModemWatch& watch, const volatile int* interrupted, FILE* out)
{
    const char* path = watch.path.c_str();
    PortOpenFailure failure;
    // The port puts its RTS and DTR back as they were found when it closes.
    std::unique_ptr<TtyPort> port = TtyPort::open_exclusive(watch.path, watch.lock_directory, failure);
    if (!port) {
        print_program_message(port_open_error(watch.path, failure));
        return 2;
    }
    auto fail = [&](const std::string& why) {
        print_program_message(watch.path + ": " + why);
        return 2;
    };
    int bits = 0;
    if (HostStatus read = port->modem_lines(bits); !read) {
        if (read.error() == ENOTTY || read.error() == EINVAL)
            return fail("has no modem lines (a pty has none): give a serial port");
        return fail(std::strerror(read.error()));
    }
    if (HostStatus set = port->set_outputs(watch.dtr, watch.rts); !set)
        return fail(std::string("cannot set RTS and DTR: ") + std::strerror(set.error()));

    std::fprintf(out, "%s: its RTS %s, its DTR %s; Ctrl-C ends\n", path, watch.rts ? "on" : "off",
        watch.dtr ? "on" : "off");
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    ModemLineLog log(out);
    while (!*interrupted && (!watch.seconds || elapsed() < *watch.seconds)) {
        if (HostStatus read = port->modem_lines(bits); !read) {
            int error = read.error();
            print_program_message(
                watch.path + ": " + (error == EIO || error == ENXIO ? "the device went away" : std::strerror(error)));
            return 1;
        }
        log.show(elapsed(), inputs_of(bits));
        ::poll(nullptr, 0, poll_interval_ms);
    }
    return 0;
}
