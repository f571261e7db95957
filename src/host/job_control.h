// Job control on a host: a job that is stopped (Ctrl-Z), continued in the
// foreground (fg) or in the background (bg), or started with &. In the
// background the program keeps running: SIGTTOU is ignored, so no call on
// the terminal stops it, and `on_background` is told to hold the screen
// (what it would draw waits for the foreground); `on_foreground` is told
// when the job has the terminal again. SIGCONT is watched for both.
#pragma once

#include "host/host_clock.h"

#include <csignal>
#include <functional>

class JobControl final : public HostSource {
public:
    // `terminal_fd`: the controlling terminal, -1 when there is none (the
    // job then counts as in the foreground).
    explicit JobControl(int terminal_fd);
    ~JobControl() override;
    JobControl(const JobControl&) = delete;
    JobControl& operator=(const JobControl&) = delete;

    bool in_foreground() const;
    // Tells on_background or on_foreground what the job is now.
    void look();

    std::function<void()> on_background;
    std::function<void()> on_foreground;

    Watch watch(Time now) override;
    void service(short revents, Time now) override;

private:
    int m_terminal_fd;
    int m_foreground = -1; // last told: 1, 0, or -1 (not yet)
    struct sigaction m_old_ttou {};
    struct sigaction m_old_cont {};
};
