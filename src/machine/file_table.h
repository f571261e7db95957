// The files the program has open, on the disk attached to the machine, as
// the system's file calls see them: each call returns what the program's
// file services return, and a failure leaves its errno as the last error.
#pragma once

#include "machine/attachments.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A file that the program opened.
struct MachineFile {
    std::unique_ptr<DiskFile> file;
    bool failed = false; // a read or write failed
};

class FileTable {
public:
    void attach(Disk* disk) { m_disk = disk; }

    MachineFile* open(const char* path, const char* mode); // null on failure (ENODEV without a disk)
    int16_t close(MachineFile*);                            // 0, or file_eof on failure
    int16_t getc(MachineFile*);                             // a byte, or file_eof at the end or on failure
    int16_t putc(uint8_t, MachineFile*);                    // the byte, or file_eof on failure
    int16_t seek(MachineFile*, bool to_end);                // 0, or -1 on failure
    int32_t tell(MachineFile*);                             // -1 on failure or past INT32_MAX
    static int16_t error(const MachineFile* file) { return file->failed ? 1 : 0; }
    bool exists(const char* path) const;                    // false without a disk
    static void mark_complete(MachineFile* file) { file->file->mark_complete(); }
    bool size_fits(const char* path) const;                 // true when the disk cannot tell

    // The program has ended: closes what it left open and returns how many.
    size_t close_all();
    // The errno of the last failed call (0: none yet).
    int last_error() const { return m_last_error; }

private:
    int16_t failed(MachineFile*, int error);

    Disk* m_disk = nullptr;
    std::vector<std::unique_ptr<MachineFile>> m_files;
    int m_last_error = 0;
};
