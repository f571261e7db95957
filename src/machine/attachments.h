// What can be attached to the virtual PC-9801: the pieces that differ
// between a test, the demo and real use on a host.
#pragma once

#include "machine/scheduler.h"
#include "machine/services.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Where console writes and the standard streams end up.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// One open file of a disk. Each operation returns 0 or a value of errno.
class DiskFile {
public:
    virtual ~DiskFile() = default;
    // A byte read or written: within the window the file has lent (see
    // below) without a call, else through read_byte or write_byte.
    int get(uint8_t& byte, bool& end)
    {
        if (m_get != m_get_end) [[likely]] {
            byte = *m_get++;
            end = false;
            return 0;
        }
        return read_byte(byte, end);
    }
    int put(uint8_t byte)
    {
        if (m_put != m_put_end) [[likely]] {
            *m_put++ = byte;
            return 0;
        }
        return write_byte(byte);
    }
    virtual int read_byte(uint8_t& byte, bool& end) = 0;
    virtual int write_byte(uint8_t byte) = 0;
    virtual int seek(int64_t position, bool from_end) = 0;
    virtual int tell(int64_t& position) = 0;
    virtual int close() = 0;
    // What was written is whole. A disk that writes a new file beside the
    // one it is to replace puts it in that one's place only when a file so
    // marked is closed; otherwise both are kept.
    virtual void mark_complete() { }

protected:
    // The bytes that the next reads take and the room that the next writes
    // fill (empty: none), lent by a file that settles them before anything
    // else it does: a file of the program goes a byte at a time.
    const uint8_t* m_get = nullptr;
    const uint8_t* m_get_end = nullptr;
    uint8_t* m_put = nullptr;
    uint8_t* m_put_end = nullptr;
};

class Disk {
public:
    virtual ~Disk() = default;
    // `for_writing`: created, or cut to zero length (or, on a disk that
    // replaces files only whole, written beside the old one: see
    // DiskFile::mark_complete). On failure the result is null and `error`
    // holds a value of errno.
    virtual std::unique_ptr<DiskFile> open(const std::string& path, bool for_writing, int& error) = 0;
    // Whether a file of that name is there, to be asked about before it is
    // overwritten: by default, whether it opens for reading.
    virtual bool exists(const std::string& path)
    {
        int error = 0;
        return open(path, false, error) != nullptr;
    }
    // The size of the file at `path`: 0, or a value of errno (ENOSYS: the
    // disk cannot tell).
    virtual int size(const std::string&, int64_t&) { return ENOSYS; }
};

// Where time comes from. The virtual clock only moves as the machine runs;
// the real one is the host's.
class Clock {
public:
    virtual ~Clock() = default;
    virtual bool is_virtual() const = 0;
    // The real clock's reading, in machine time (not called for the virtual one).
    virtual Time now() = 0;
    // Real clock: blocks until `deadline` (none: -1, wait without limit)
    // or until something outside (the line, the terminal) wakes it.
    virtual void wait(Time deadline) = 0;
};

// A host's serial device that the RS-232C port can be attached to, named on
// the command line. The PC-9801's port is built in and has no such slot.
class SerialDeviceSlot {
public:
    virtual ~SerialDeviceSlot() = default;
    // The usage text's line for the option that names the device, with its
    // line feed.
    virtual const char* usage_line() const = 0;
    virtual void choose(const std::string& device) = 0;
    // Opens the chosen device and plugs it into the port. Empty, or why it
    // cannot be: the device, ": " and the system's text.
    virtual std::string attach() = 0;
    // The line went dead during the transfer and the transfer was ended
    // for it.
    virtual bool line_lost() const = 0;
};

// The system's conventions where a host's differ from the PC-9801's.
struct SystemConventions {
    bool text_crlf = true;        // standard streams write a line feed as CR LF
    PathRules path_rules;
    CommandLineRules command_line_rules { false, nullptr };
    bool (*lead_byte)(uint8_t) = nullptr; // null: no double-byte table
    std::string (*error_text)(int error) = nullptr; // the system's text for errno, no line end
};

// The PC-9801 and MS-DOS conventions.
SystemConventions pc98_conventions();

// Costs of the services in machine time (used only under the virtual clock).
struct ServiceCosts {
    Time interrupt_flag = 200'000;      // 0.2 us
    Time port_access = 1'000'000;       // 1 us
    Time wait_port = 600'000;           // 0.6 us
    Time console_call = 5'000'000;      // 5 us a call
    Time console_byte = 1'000'000;      // and 1 us a byte
    Time stream_byte = 1'000'000;
    Time file_call = 5'000'000;         // 5 us a byte read or written
    Time other = 1'000'000;
};
