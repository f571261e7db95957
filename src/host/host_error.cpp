#include "host/host_error.h"

#include <cstring>

std::string HostStatus::text() const
{
    return std::string(m_what) + ": " + std::strerror(m_error);
}
