// A pty pair for the host's tests: the slave is the "device" a program
// opens, the master is the device's side of the cable.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>

struct Pty {
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pty");
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        slave_path = ptsname(master);
        // Held open so that the line's settings can be looked at from outside.
        slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~Pty()
    {
        ::close(slave);
        ::close(master);
    }
    void send(const std::string& bytes) const
    {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    termios settings() const
    {
        termios now {};
        ::tcgetattr(slave, &now);
        return now;
    }
    int master = -1;
    int slave = -1;
    std::string slave_path;
};
