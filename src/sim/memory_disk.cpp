#include "sim/memory_disk.h"

#include "sim/append_byte.h"

#include <cerrno>
#include <stdexcept>

class MemoryDiskFile final : public DiskFile {
public:
    MemoryDiskFile(MemoryDisk& disk, std::string path, bool writing)
        : m_disk(disk)
        , m_path(std::move(path))
        , m_writing(writing)
    {
        ++m_disk.m_open_files;
    }
    ~MemoryDiskFile() override
    {
        if (!m_closed)
            --m_disk.m_open_files;
    }

    int read_byte(uint8_t& byte, bool& end) override
    {
        auto& entry = this->entry();
        if (m_writing)
            return EBADF;
        if (entry.read_fails_at && m_position >= *entry.read_fails_at)
            return EIO;
        end = m_position >= entry.bytes.size();
        if (!end)
            byte = uint8_t(entry.bytes[m_position++]);
        return 0;
    }

    int write_byte(uint8_t byte) override
    {
        if (!m_writing)
            return EBADF;
        if (m_disk.m_free_space == 0)
            return ENOSPC;
        if (m_disk.m_free_space != SIZE_MAX)
            --m_disk.m_free_space;
        auto& bytes = entry().bytes;
        if (m_position < bytes.size())
            bytes[m_position] = char(byte);
        else
            append_byte(bytes, char(byte));
        ++m_position;
        return 0;
    }

    int seek(int64_t position, bool from_end) override
    {
        int64_t base = from_end ? int64_t(entry().bytes.size()) : 0;
        if (base + position < 0)
            return EINVAL;
        m_position = size_t(base + position);
        return 0;
    }

    int tell(int64_t& position) override
    {
        position = int64_t(m_position);
        return 0;
    }

    int close() override
    {
        m_closed = true;
        --m_disk.m_open_files;
        return m_writing && entry().close_fails ? EIO : 0;
    }

private:
    // The file's entry, looked up again only after files were removed from
    // the disk (the entries of a map stay where they are otherwise).
    MemoryDisk::Entry& entry()
    {
        if (!m_entry || m_seen_removals != m_disk.m_removals) {
            m_entry = &m_disk.entry(m_path);
            m_seen_removals = m_disk.m_removals;
        }
        return *m_entry;
    }

    MemoryDisk& m_disk;
    std::string m_path;
    bool m_writing;
    bool m_closed = false;
    size_t m_position = 0;
    MemoryDisk::Entry* m_entry = nullptr;
    uint64_t m_seen_removals = 0;
};

std::unique_ptr<DiskFile> MemoryDisk::open(const std::string& path, bool for_writing, int& error)
{
    if (auto failure = m_open_failures.find(path); failure != m_open_failures.end()) {
        error = failure->second;
        return nullptr;
    }
    auto found = m_files.find(path);
    if (!for_writing) {
        if (found == m_files.end()) {
            error = ENOENT;
            return nullptr;
        }
    } else if (found == m_files.end()) {
        m_files[path] = {};
    } else if (found->second.read_only) {
        error = EACCES;
        return nullptr;
    } else {
        found->second.bytes.clear();
    }
    return std::make_unique<MemoryDiskFile>(*this, path, for_writing);
}

void MemoryDisk::put(const std::string& path, std::string bytes, bool read_only)
{
    auto& entry = m_files[path];
    entry.bytes = std::move(bytes);
    entry.read_only = read_only;
}

// What open(path, false, ...) would tell, without opening anything.
bool MemoryDisk::exists(const std::string& path)
{
    return m_open_failures.count(path) == 0 && m_files.count(path) != 0;
}

const std::string& MemoryDisk::bytes(const std::string& path) const
{
    auto found = m_files.find(path);
    if (found == m_files.end())
        throw std::out_of_range("no file " + path + " on the memory disk");
    return found->second.bytes;
}

MemoryDisk::Entry& MemoryDisk::entry(const std::string& path)
{
    auto found = m_files.find(path);
    if (found == m_files.end())
        throw std::out_of_range("no file " + path + " on the memory disk");
    return found->second;
}

void MemoryDisk::remove(const std::string& path)
{
    m_files.erase(path);
    ++m_removals;
}
