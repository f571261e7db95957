// A FIFO as talvek's backup file, read slowly by a thread of its own: a
// taker that falls behind the line, so that talvek's receive queue fills
// and its flow control must hold the device. Its pipe holds pipe_size
// bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

class SlowFifo {
public:
    static constexpr int pipe_size = 4096;

    struct Pace {
        size_t bytes_per_read = 64; // one read every 100 ms
        bool from_full = false;     // read nothing until the pipe is full
    };

    // Makes the FIFO and opens both ends: the reader first, so that
    // talvek's opening does not wait, and a writer of its own until
    // finish(), so that an early read sees no end.
    SlowFifo(std::string path, Pace pace);
    ~SlowFifo();
    SlowFifo(const SlowFifo&) = delete;
    SlowFifo& operator=(const SlowFifo&) = delete;

    void start_reading();
    // The reader goes away: talvek's next write fails (EPIPE).
    void stop_reading();
    // After talvek has ended: everything it wrote, the rest read at once.
    std::string finish();

private:
    void read_slowly();
    void stop_thread();

    std::string m_path;
    Pace m_pace;
    int m_reader = -1;
    int m_holder = -1;
    std::atomic<bool> m_quit { false };
    std::mutex m_mutex;
    std::string m_got;
    std::thread m_thread;
};
