// Locales made for a test with localedef into a folder of its own (the
// system may have none of them): LOCPATH points there.
#pragma once

#include "support/e2e.h"

#include <string>
#include <vector>

class Locales {
public:
    struct Wanted {
        const char* name;    // ja_JP.UTF-8
        const char* source;  // ja_JP
        const char* charset; // UTF-8
    };
    explicit Locales(const std::vector<Wanted>& wanted);
    const std::string& path() const { return m_dir.path(); }
    // What went wrong, empty when every one was made.
    const std::string& failure() const { return m_failure; }

private:
    e2e::TempDir m_dir;
    std::string m_failure;
};
