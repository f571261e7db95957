// Far ends of the tests' own for talvek on a pty, each on a thread of its
// own: talvek opens path() with /P, the far end drives the pty's master.
// They pace themselves by their own clocks; tests assert only on exact
// outcomes (the bytes, the statuses, what each end was told).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace e2e {

// A pty pair: talvek's side (the slave's path) and the far end's master.
// The slave is held open too, raw, so that what the master writes waits in
// it as in a serial device's tty, whoever else has it open or not.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    const std::string& path() const { return m_path; }
    int master() const { return m_master; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// A device that sends what it is given to play, at the line's average rate
// in bursts of `burst` bytes (a USB adapter hands them over so), and stops
// between bursts while talvek's XOFF stands. It can hold talvek off
// itself: XOFF once `xoff_after` bytes have come from talvek, and no XON.
class PacedFarEnd {
public:
    struct Settings {
        size_t burst = 1;
        unsigned bits_per_second = 19200;
        size_t xoff_after = size_t(-1);
    };
    explicit PacedFarEnd(Settings settings);
    ~PacedFarEnd();

    const std::string& path() const { return m_pty.path(); }
    // Writes `bytes` into the tty at once, before a run (no pacing).
    void put_stale(const std::string& bytes);
    // Appends to what it sends.
    void play(const std::string& bytes);

    struct State {
        std::string from_talvek; // every byte, XON and XOFF included
        size_t sent = 0;         // bytes of what it plays, written
        size_t to_send = 0;
        bool held = false;       // talvek's XOFF stands
        bool held_talvek = false;
    };
    State state() const;
    // Waits until `done` holds for the state, or the limit; whether it held.
    bool wait(const std::function<bool(const State&)>& done, std::chrono::milliseconds limit) const;

private:
    void run();

    Settings m_settings;
    PtyPair m_pty;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    State m_state;
    std::string m_stream;
    bool m_quit = false;
    std::thread m_thread;
};

// A device that writes the whole stream at once and honours XOFF only as a
// Linux tty does: its own pty has IXON, and a relay carries the bytes
// between that pty and talvek's, so everything the kernels buffer on the
// way keeps flowing after talvek's XOFF.
class IxonFarEnd {
public:
    explicit IxonFarEnd(std::string stream);
    ~IxonFarEnd();
    const std::string& path() const { return m_talvek_side.path(); }
    // Begins to write (talvek has opened the line).
    void start();
    // XON and XOFF that talvek sent, in order.
    std::string flow() const;

private:
    void relay();

    PtyPair m_talvek_side;
    PtyPair m_writer_side;
    int m_writer_fd = -1;
    std::string m_stream;
    mutable std::mutex m_mutex;
    std::string m_flow;
    bool m_quit = false;
    std::thread m_writer;
    std::thread m_relay;
};

}
