// How host code reports a failure: one convention for src/host and
// tools/support.
//
// - A step that can fail returns a HostStatus: success, or the errno of
//   the failure with the step that failed ("tcsetattr", "the tty's
//   settings"). It is [[nodiscard]]: a caller that goes on either way
//   says so with (void).
// - A call that makes something returns it, null or empty on failure, and
//   says why in an out-parameter: a HostStatus, or a struct whose `error`
//   is the errno and whose other fields say what a person needs beside it
//   (PortOpenFailure: who holds the lock; UucpLock::Outcome).
// - A constructor that cannot go on (no pipe, no thread) throws
//   std::system_error, which keeps errno; nothing else throws for an
//   error. HostSignalExit and ProgramEnded are ways out, not errors.
// - Such code neither prints nor names the program: the caller, who has
//   the context (the path, the run), makes the words, with the system's
//   text (strerror) for the errno, and the edge prints them through
//   host_message.h.
// - Where the machine's interfaces fix the form (Disk::open's error
//   number, SerialDeviceSlot::attach's message), the host follows them.
#pragma once

#include <cerrno>
#include <string>

class [[nodiscard]] HostStatus {
public:
    // Success.
    HostStatus() = default;
    // `what` failed with `error` (a value of errno, never 0; a literal or
    // another string that outlives the status).
    static HostStatus failed(const char* what, int error = errno) { return HostStatus(what, error ? error : EIO); }

    bool ok() const { return m_error == 0; }
    explicit operator bool() const { return ok(); }
    int error() const { return m_error; }
    const char* what() const { return m_what; }
    // "<what>: <the system's text for the error>"
    std::string text() const;

private:
    HostStatus(const char* what, int error)
        : m_error(error)
        , m_what(what)
    {
    }
    int m_error = 0;
    const char* m_what = "";
};
