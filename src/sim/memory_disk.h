// A disk held in memory for the virtual PC-9801, with faults on demand:
// read-only files, a disk that fills up, failing reads and closes.
#pragma once

#include "machine/attachments.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class MemoryDiskFile;

class MemoryDisk final : public Disk {
public:
    struct Entry {
        std::string bytes;
        bool read_only = false;
        std::optional<size_t> read_fails_at; // a read at this position fails (EIO)
        bool close_fails = false;            // closing after writing fails (EIO)
    };

    std::unique_ptr<DiskFile> open(const std::string& path, bool for_writing, int& error) override;

    void put(const std::string& path, std::string bytes, bool read_only = false);
    // The PC-9801's rule: a file is there when it opens for reading, so a
    // file whose opening fails (fail_open) is not there for the program.
    bool exists(const std::string& path) override;
    const std::string& bytes(const std::string& path) const;
    Entry& entry(const std::string& path);
    void remove(const std::string& path);

    // Bytes that can still be written to the disk in all; further writes
    // fail with ENOSPC.
    void set_free_space(size_t bytes)
    {
        settle_files();
        m_free_space = bytes;
    }
    // Paths whose opening fails with this errno (for a missing directory, say).
    void fail_open(const std::string& path, int error) { m_open_failures[path] = error; }
    size_t open_files() const { return m_open_files; }

private:
    friend class MemoryDiskFile;
    // Every open file's window taken back (MemoryDiskFile::settle), before
    // anything looks at the entries or the free space.
    void settle_files() const;
    Entry& find(const std::string& path);
    std::map<std::string, Entry> m_files;
    std::map<std::string, int> m_open_failures;
    size_t m_free_space = SIZE_MAX;
    size_t m_open_files = 0;
    std::vector<MemoryDiskFile*> m_lending; // the open files
    uint64_t m_removals = 0; // files removed so far: open files look their entries up again
};
