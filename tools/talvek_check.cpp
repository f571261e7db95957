// Says what a backup file holds: its stream files and their sizes, whether
// it is whole (ends with an end byte) or where it was cut, whether it breaks
// the stream rule, and what `talvek S` would make of it. The rule is the
// transfer loops' own.
//
//   talvek_check [--quiet] FILE      exit 0 whole, 1 cut, 2 illegal, 3 unread
#include "host/host_message.h"
#include "support/backup_check.h"
#include "support/tool_options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int status_unread = 3;

const char usage_text[] = R"(usage: talvek_check [options] FILE

Reads a backup file with the stream rule of talvek's transfer loops and
says what it holds: the stream files and their sizes, whether the file is
whole or where it was cut, and whether talvek S would send it. FILE - is
standard input.

  -q, --quiet    print nothing; the exit status tells
  -h, --help     show this text
      --version  show the version

Exit status: 0 whole, 1 cut (or empty), 2 illegal (talvek S would refuse
it), 3 the file could not be read or a bad command line.
)";

// Reads the whole file into the checker; empty, or what went wrong.
std::string check_file(const std::string& path, BackupChecker& checker)
{
    int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    uint8_t buffer[65536];
    std::string error;
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            checker.add(buffer, size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = std::strerror(errno);
        break;
    }
    if (fd != STDIN_FILENO)
        ::close(fd);
    return error;
}

}

int main(int argc, char** argv)
{
    const char* command = "talvek_check";
    set_program_name(command);
    bool quiet = false;
    enum { option_version = 256 };
    const option options[] = {
        { "quiet", no_argument, nullptr, 'q' },
        { "help", no_argument, nullptr, 'h' },
        { "version", no_argument, nullptr, option_version },
        { nullptr, 0, nullptr, 0 },
    };
    opterr = 0;
    for (;;) {
        int option = getopt_long(argc, argv, ":qh", options, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'q':
            quiet = true;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            return 0;
        case option_version:
            print_tool_version(command);
            return 0;
        default:
            exit_bad_usage(command, refused_option(argc, argv, optopt, option == ':'), status_unread);
        }
    }
    if (optind == argc)
        exit_bad_usage(command, "name the backup file", status_unread);
    if (argc - optind > 1)
        exit_bad_usage(command, "one backup file at a time, not " + std::to_string(argc - optind), status_unread);
    std::string path = argv[optind];

    BackupChecker checker;
    if (std::string error = check_file(path, checker); !error.empty()) {
        print_program_message(path + ": " + error);
        return status_unread;
    }
    BackupCheck check = checker.finish();
    if (!quiet) {
        for (const auto& line : describe(check, path == "-" ? "standard input" : path))
            std::printf("%s\n", line.c_str());
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            const char* reason = std::strerror(errno);
            print_program_message(std::string("standard output: ") + reason);
            return status_unread;
        }
    }
    return exit_status(check);
}
