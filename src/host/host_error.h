// How host code says that a step failed, in one way: a HostStatus is
// either success or the errno of the failure with the step that failed
// ("tcsetattr", "the tty's settings"). Functions that can fail return one
// (or a value and one, as their header says); they do not throw, do not
// print, and leave the words for a person to the caller, who has the
// context: the path, the program's name (host_message.h).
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
