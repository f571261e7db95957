// Backup file paths: splitting a path into its parts, joining parts into a
// path, and the default name and extension. Separators, drive letters and
// the limits of each part come from the system (path_rules()); a second
// byte of a double-byte character is never taken for a separator.
#pragma once

#include "front/settings.h"

#include <cstdint>

struct PathParts {
    char drive[3];                     // "A:" or empty
    char directory[path_capacity + 1]; // final separator included
    char name[path_capacity + 1];
    char extension[path_capacity + 1]; // the dot included
    bool has_name;
    bool has_extension;
};

void split_path(const char* text, PathParts* parts);

// Writes the joined path, at most the system's path limit, to `path`
// (path_capacity + 1 bytes). False when it had to be cut.
bool merge_path(const char* drive, const char* directory, const char* name, const char* extension,
    char* path);

// The backup path for the file argument (null: none) in mode 'R' or 'S':
// the dated default name Zyymmdd in receive mode, the default extension
// .YDR. In send mode a file argument without a name ends the program; so
// does, where the system refuses long paths, a path it would not take.
void make_backup_path(const char* file_argument, char mode, MachineDate date, char* path);
