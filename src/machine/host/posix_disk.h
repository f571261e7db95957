// The host's files as the virtual PC-9801's disk: binary, buffered, with
// the system's errno values. Every call that may block (a slow or full
// disk, a network file system) goes through BlockingCalls, so the line is
// served while it waits. A file written is synced to the disk when it is
// closed, so that a failure to store it is reported then and not lost.
#pragma once

#include "machine/attachments.h"

class BlockingCalls;

class PosixDisk final : public Disk {
public:
    // Writes go out in small pieces, as the PC-9801's runtime library has
    // them: a full disk is reported at the write that finds it, and a slow
    // one holds the program up (and the driver holds the device off) while
    // the transfer runs, not only when the file is closed.
    static constexpr size_t write_buffer_size = 512;
    static constexpr size_t read_buffer_size = 64 * 1024;

    // `calls`: null runs every call directly.
    explicit PosixDisk(BlockingCalls* calls = nullptr)
        : m_calls(calls)
    {
    }
    std::unique_ptr<DiskFile> open(const std::string& path, bool for_writing, int& error) override;

private:
    BlockingCalls* m_calls;
};
