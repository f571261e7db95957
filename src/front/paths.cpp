#include "front/paths.h"

#include <cstring>

namespace {

// A part limit of 0 means the system sets none of its own; the program's
// buffers still do.
uint16_t effective_limit(uint16_t limit)
{
    return (limit == 0 || limit > path_capacity) ? path_capacity : limit;
}

// Bytes of the character that starts at text[index]: 2 for a lead byte
// with its second byte present, else 1.
uint16_t character_size(const char* text, uint16_t index, uint16_t length)
{
    if (index + 1 < length && is_lead_byte(uint8_t(text[index])))
        return 2;
    return 1;
}

// The longest start of text[0, length) that fits in `limit` bytes without
// cutting a double-byte character in two.
uint16_t whole_characters(const char* text, uint16_t length, uint16_t limit)
{
    uint16_t index = 0;
    while (index < length) {
        uint16_t size = character_size(text, index, length);
        if (index + size > limit)
            break;
        index = uint16_t(index + size);
    }
    return index;
}

bool is_separator(char byte)
{
    return byte != '\0' && std::strchr(path_rules().separators, byte) != nullptr;
}

// Copies text[0, length) to `part`, cut to `limit` bytes.
void copy_part(char* part, const char* text, uint16_t length, uint16_t limit)
{
    uint16_t kept = whole_characters(text, length, effective_limit(limit));
    std::memcpy(part, text, kept);
    part[kept] = '\0';
}

uint16_t bounded_length(const char* text, uint16_t limit)
{
    uint16_t length = 0;
    while (length < limit && text[length] != '\0')
        ++length;
    return length;
}

// True when the last character of `text` is a single-byte separator.
bool ends_in_separator(const char* text)
{
    uint16_t length = bounded_length(text, path_capacity);
    uint16_t index = 0;
    uint16_t last = 0;
    uint16_t last_size = 0;
    while (index < length) {
        last = index;
        last_size = character_size(text, index, length);
        index = uint16_t(index + last_size);
    }
    return last_size == 1 && is_separator(text[last]);
}

// The merged path under construction: it takes whole characters only, and
// none once one did not fit.
struct PathBuilder {
    char* path;
    uint16_t length;
    uint16_t limit;
    bool full;
};

void append(PathBuilder* builder, const char* text)
{
    uint16_t length = bounded_length(text, path_capacity);
    uint16_t index = 0;
    while (!builder->full && index < length) {
        uint16_t size = character_size(text, index, length);
        if (builder->length + size > builder->limit) {
            builder->full = true;
            break;
        }
        std::memcpy(builder->path + builder->length, text + index, size);
        builder->length = uint16_t(builder->length + size);
        index = uint16_t(index + size);
    }
    builder->path[builder->length] = '\0';
}

void append_byte(PathBuilder* builder, char byte)
{
    char text[2] = { byte, '\0' };
    append(builder, text);
}

// Bytes of the longest name between separators.
uint16_t longest_component(const char* path)
{
    uint16_t longest = 0;
    uint16_t current = 0;
    uint16_t length = bounded_length(path, path_capacity);
    for (uint16_t index = 0; index < length;) {
        uint16_t size = character_size(path, index, length);
        if (size == 1 && is_separator(path[index]))
            current = 0;
        else
            current = uint16_t(current + size);
        if (current > longest)
            longest = current;
        index = uint16_t(index + size);
    }
    return longest;
}

// A path the system would not take ends the program here, before the port
// is opened, instead of being cut into another name.
[[noreturn]] void path_too_long(const char* path)
{
    const PathRules& rules = path_rules();
    char start[41];
    copy_part(start, path, bounded_length(path, 40), 40);
    stdout_printf("*** Path too long (at most %u bytes, %u in one name): %s...\n",
        unsigned(effective_limit(rules.path_limit)), unsigned(rules.component_limit), start);
    program_exit(1);
}

void put_two_digits(char* text, int16_t value)
{
    int16_t digits = int16_t(((value % 100) + 100) % 100);
    text[0] = char('0' + digits / 10);
    text[1] = char('0' + digits % 10);
}

}

void split_path(const char* text, PathParts* parts)
{
    const PathRules& rules = path_rules();
    while (*text == ' ')
        ++text;
    uint16_t length = bounded_length(text, path_capacity + 1);
    length = whole_characters(text, length, effective_limit(rules.path_limit));

    uint16_t drive_end = 0;
    if (rules.has_drives && length >= 2 && text[1] == ':' && !is_lead_byte(uint8_t(text[0])))
        drive_end = 2;

    // The last component starts after the last separator; the second byte
    // of a double-byte character is skipped with its first.
    uint16_t component = drive_end;
    for (uint16_t index = drive_end; index < length;) {
        uint16_t size = character_size(text, index, length);
        if (size == 1 && is_separator(text[index]))
            component = uint16_t(index + 1);
        index = uint16_t(index + size);
    }

    uint16_t component_length = uint16_t(length - component);
    bool dots_only = (component_length == 1 && text[component] == '.')
        || (component_length == 2 && text[component] == '.' && text[component + 1] == '.');

    uint16_t directory_end = component;
    uint16_t name_end = length;
    bool has_extension = false;
    if (dots_only) {
        directory_end = length;
        component = length;
    } else {
        for (uint16_t index = component; index < length;) {
            uint16_t size = character_size(text, index, length);
            if (size == 1 && text[index] == '.') {
                name_end = index;
                has_extension = true;
            }
            index = uint16_t(index + size);
        }
    }

    copy_part(parts->drive, text, drive_end, 2);
    copy_part(parts->directory, text + drive_end, uint16_t(directory_end - drive_end), rules.directory_limit);
    copy_part(parts->name, text + component, uint16_t(name_end - component), rules.name_limit);
    if (has_extension)
        copy_part(parts->extension, text + name_end, uint16_t(length - name_end), rules.extension_limit);
    else
        parts->extension[0] = '\0';
    parts->has_name = parts->name[0] != '\0';
    parts->has_extension = has_extension;
}

bool merge_path(const char* drive, const char* directory, const char* name, const char* extension, char* path)
{
    const PathRules& rules = path_rules();
    PathBuilder builder = { path, 0, effective_limit(rules.path_limit), false };
    path[0] = '\0';
    if (rules.has_drives && drive[0] != '\0') {
        append_byte(&builder, drive[0]);
        append_byte(&builder, ':');
    }
    if (directory[0] != '\0') {
        append(&builder, directory);
        if (!ends_in_separator(directory))
            append_byte(&builder, rules.join_separator);
    }
    append(&builder, name);
    if (extension[0] != '\0') {
        if (extension[0] != '.')
            append_byte(&builder, '.');
        append(&builder, extension);
    }
    return !builder.full;
}

void make_backup_path(const char* file_argument, char mode, MachineDate date, char* path)
{
    const PathRules& rules = path_rules();
    uint16_t limit = effective_limit(rules.path_limit);
    if (rules.refuse_long_paths && file_argument != nullptr && bounded_length(file_argument, uint16_t(limit + 1)) > limit)
        path_too_long(file_argument);
    PathParts parts;
    split_path(file_argument != nullptr ? file_argument : "", &parts);

    char default_name[] = "Zyymmdd";
    const char* name = parts.name;
    if (!parts.has_name) {
        if (mode == 'S') {
            stdout_printf("*** Missing filename.\n");
            program_exit(1);
        }
        put_two_digits(default_name + 1, date.year);
        put_two_digits(default_name + 3, date.month);
        put_two_digits(default_name + 5, date.day);
        name = default_name;
    }
    const char* extension = parts.has_extension ? parts.extension : ".YDR";
    bool whole = merge_path(parts.drive, parts.directory, name, extension, path);
    if (rules.refuse_long_paths && (!whole || (rules.component_limit != 0 && longest_component(path) > rules.component_limit)))
        path_too_long(path);
}
