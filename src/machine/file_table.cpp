#include "machine/file_table.h"

#include "machine/services.h"

#include <algorithm>
#include <cerrno>

int16_t FileTable::failed(MachineFile* file, int error)
{
    m_last_error = error;
    if (file)
        file->failed = true;
    return file_eof;
}

MachineFile* FileTable::open(const char* path, const char* mode)
{
    bool for_writing = mode && mode[0] == 'w';
    int error = ENODEV;
    std::unique_ptr<DiskFile> opened = m_disk ? m_disk->open(path, for_writing, error) : nullptr;
    if (!opened) {
        m_last_error = error;
        return nullptr;
    }
    auto file = std::make_unique<MachineFile>();
    file->file = std::move(opened);
    m_files.push_back(std::move(file));
    return m_files.back().get();
}

int16_t FileTable::close(MachineFile* file)
{
    int error = file->file->close();
    std::erase_if(m_files, [file](const auto& held) { return held.get() == file; });
    if (error) {
        m_last_error = error;
        return file_eof;
    }
    return 0;
}

int16_t FileTable::getc(MachineFile* file)
{
    uint8_t byte = 0;
    bool end = false;
    if (int error = file->file->get(byte, end))
        return failed(file, error);
    return end ? file_eof : byte;
}

int16_t FileTable::putc(uint8_t byte, MachineFile* file)
{
    if (int error = file->file->put(byte))
        return failed(file, error);
    return byte;
}

int16_t FileTable::seek(MachineFile* file, bool to_end)
{
    if (int error = file->file->seek(0, to_end)) {
        m_last_error = error;
        return -1;
    }
    return 0;
}

int32_t FileTable::tell(MachineFile* file)
{
    int64_t position = 0;
    if (int error = file->file->tell(position)) {
        m_last_error = error;
        return -1;
    }
    return position > INT32_MAX ? -1 : int32_t(position);
}

bool FileTable::exists(const char* path) const { return m_disk && m_disk->exists(path); }

bool FileTable::size_fits(const char* path) const
{
    int64_t size = 0;
    return !m_disk || m_disk->size(path, size) != 0 || size <= INT32_MAX;
}

size_t FileTable::close_all()
{
    size_t left_open = m_files.size();
    for (auto& file : m_files)
        file->file->close();
    m_files.clear();
    return left_open;
}
