// The host's files as the virtual PC-9801's disk: binary, buffered, with
// the system's errno values. Every call that may block (a slow or full
// disk, a network file system) goes through BlockingCalls, so the line is
// served while it waits, and no open waits for a FIFO's other end.
//
// Files are replaced, never destroyed. A backup written over an existing
// regular file goes to a new file beside it (same directory, the old one's
// owner, group and mode where they can be kept; what cannot is told once
// the old file is replaced), which is synced and renamed over
// the old one only when a file marked complete is closed; after a run that
// did not finish the old file is left as it was, the bytes received are
// kept in the new file, and a notice says where. A name that did not exist
// is written directly, so what a run got stays under that name; after a
// run that did not finish, a notice says that it is no whole backup and
// where it was cut, and a file that received nothing is removed. A symbolic
// link is followed: the file it names is the one replaced. A FIFO or a
// device is written as a stream, and only while something reads it.
// Reading takes regular files only (a backup to send has a size), and a
// file whose size changes while it is read is a read error.
#pragma once

#include "machine/attachments.h"

#include <string>
#include <vector>

class BlockingCalls;

// Failures of the host's own beyond errno (their texts: host_error_text).
constexpr int error_not_regular_file = 0x10001;
constexpr int error_no_reader = 0x10002;
constexpr int error_size_changed = 0x10003;
// The text for one of these, or null for a value of errno.
const char* host_error_text(int error);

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
    // By the file system, not by a read: every name that is there but a
    // directory (an unreadable file, a FIFO, a link, one to nothing).
    bool exists(const std::string& path) override;
    int size(const std::string& path, int64_t& size) override;

    // What a person must be told about replaced and kept files, one line
    // each, without line ends: "<old> is left as it was; ...", "<new> is
    // not a whole backup: ...".
    const std::vector<std::string>& notices() const { return m_notices; }

private:
    struct Opened {
        int fd = -1;
        std::string target;    // the file to replace; empty: none
        std::string beside;    // the new file written beside it
        std::vector<std::string> not_kept; // of the old file's owner and group
        std::string created;   // a new name made for this run; empty: none
    };
    Opened open_for_writing(const std::string& path, int& error);

    BlockingCalls* m_calls;
    std::vector<std::string> m_notices;
};
