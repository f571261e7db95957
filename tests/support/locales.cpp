#include "support/locales.h"

#include <cstdio>

Locales::Locales(const std::vector<Wanted>& wanted)
{
    for (const Wanted& locale : wanted) {
        std::string command = std::string("localedef --no-archive --no-warnings=ascii -i ") + locale.source + " -f "
            + locale.charset + " " + (m_dir / locale.name) + " 2>&1";
        FILE* run = ::popen(command.c_str(), "r");
        char buffer[256];
        while (run && std::fgets(buffer, sizeof buffer, run))
            m_failure += buffer;
        int status = run ? ::pclose(run) : -1;
        if (status != 0)
            m_failure += std::string("\nlocaledef for ") + locale.name + " failed (the locales package gives it)\n";
    }
}
