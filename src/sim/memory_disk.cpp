#include "sim/memory_disk.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

// A file of the program reads or writes a byte at a time, so the file lends
// its reader the bytes of its entry up to the end (or to a failing read)
// and its writer a block of room, and takes the window back before any
// other call of the file or the disk (settle).
class MemoryDiskFile final : public DiskFile {
public:
    MemoryDiskFile(MemoryDisk& disk, std::string path, bool writing)
        : m_disk(disk)
        , m_path(std::move(path))
        , m_writing(writing)
    {
        ++m_disk.m_open_files;
        m_disk.m_lending.push_back(this);
    }
    ~MemoryDiskFile() override
    {
        if (!m_closed) {
            settle();
            --m_disk.m_open_files;
            std::erase(m_disk.m_lending, this);
        }
    }

    int read_byte(uint8_t& byte, bool& end) override
    {
        m_disk.settle_files();
        auto& entry = this->entry();
        if (m_writing)
            return EBADF;
        if (entry.read_fails_at && m_position >= *entry.read_fails_at)
            return EIO;
        end = m_position >= entry.bytes.size();
        if (!end) {
            byte = uint8_t(entry.bytes[m_position++]);
            lend_for_reading(entry);
        }
        return 0;
    }

    int write_byte(uint8_t byte) override
    {
        m_disk.settle_files();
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
            bytes.push_back(char(byte));
        if (++m_position == bytes.size())
            lend_for_writing();
        return 0;
    }

    int seek(int64_t position, bool from_end) override
    {
        m_disk.settle_files();
        int64_t base = from_end ? int64_t(entry().bytes.size()) : 0;
        if (base + position < 0)
            return EINVAL;
        m_position = size_t(base + position);
        return 0;
    }

    int tell(int64_t& position) override
    {
        m_disk.settle_files();
        position = int64_t(m_position);
        return 0;
    }

    int close() override
    {
        m_disk.settle_files();
        m_closed = true;
        --m_disk.m_open_files;
        std::erase(m_disk.m_lending, this);
        return m_writing && entry().close_fails ? EIO : 0;
    }

    // The window taken back: the bytes read from it are passed, the bytes
    // written to it are in the entry, and the room left is free again.
    void settle()
    {
        if (m_get_end) {
            m_position += size_t(m_get - m_lent_from);
            m_get = m_get_end = nullptr;
        }
        if (m_put_end) {
            size_t written = size_t(m_put - m_room.get());
            entry().bytes.append(reinterpret_cast<const char*>(m_room.get()), written);
            m_position += written;
            if (m_disk.m_free_space != SIZE_MAX)
                m_disk.m_free_space += size_t(m_put_end - m_put);
            m_put = m_put_end = nullptr;
        }
    }

private:
    static constexpr size_t room_size = 4096;

    // The entry's bytes after the one just read, up to its end or to the
    // position where a read fails.
    void lend_for_reading(const MemoryDisk::Entry& entry)
    {
        size_t limit = entry.bytes.size();
        if (entry.read_fails_at)
            limit = std::min(limit, *entry.read_fails_at);
        if (limit <= m_position)
            return;
        m_lent_from = reinterpret_cast<const uint8_t*>(entry.bytes.data()) + m_position;
        m_get = m_lent_from;
        m_get_end = m_lent_from + (limit - m_position);
    }

    // Room at the end of the file, taken from the free space (so that two
    // files cannot both count on it).
    void lend_for_writing()
    {
        size_t room = room_size;
        if (m_disk.m_free_space != SIZE_MAX) {
            room = std::min(room, m_disk.m_free_space);
            m_disk.m_free_space -= room;
        }
        if (room == 0)
            return;
        if (!m_room)
            m_room = std::make_unique<uint8_t[]>(room_size);
        m_put = m_room.get();
        m_put_end = m_put + room;
    }

    // The file's entry, looked up again only after files were removed from
    // the disk (the entries of a map stay where they are otherwise).
    MemoryDisk::Entry& entry()
    {
        if (!m_entry || m_seen_removals != m_disk.m_removals) {
            m_entry = &m_disk.find(m_path);
            m_seen_removals = m_disk.m_removals;
        }
        return *m_entry;
    }

    MemoryDisk& m_disk;
    std::string m_path;
    bool m_writing;
    bool m_closed = false;
    size_t m_position = 0; // before the window
    const uint8_t* m_lent_from = nullptr;
    std::unique_ptr<uint8_t[]> m_room;
    MemoryDisk::Entry* m_entry = nullptr;
    uint64_t m_seen_removals = 0;
};

void MemoryDisk::settle_files() const
{
    for (MemoryDiskFile* file : m_lending)
        file->settle();
}

std::unique_ptr<DiskFile> MemoryDisk::open(const std::string& path, bool for_writing, int& error)
{
    settle_files();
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
    settle_files();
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
    settle_files();
    auto found = m_files.find(path);
    if (found == m_files.end())
        throw std::out_of_range("no file " + path + " on the memory disk");
    return found->second.bytes;
}

MemoryDisk::Entry& MemoryDisk::entry(const std::string& path)
{
    settle_files();
    return find(path);
}

MemoryDisk::Entry& MemoryDisk::find(const std::string& path)
{
    auto found = m_files.find(path);
    if (found == m_files.end())
        throw std::out_of_range("no file " + path + " on the memory disk");
    return found->second;
}

void MemoryDisk::remove(const std::string& path)
{
    settle_files();
    m_files.erase(path);
    ++m_removals;
}
