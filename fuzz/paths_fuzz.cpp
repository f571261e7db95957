// Path splitting and merging under the PC-9801's rules, without a
// double-byte table, under a host's rules, and under small limits.
//
// Input: one byte choosing the rules (and for the small limits four more
// bytes), then the text. The text up to its first NUL is split; the first
// four NUL-separated pieces are merged as drive, directory, name and
// extension. Invariants: every part within its limit, every part a run of
// whole characters of the text, the parts of an uncut text joining back to
// it, split(merge(parts)) giving the parts back, and a merged path that is
// the join of its parts cut only between whole characters within the limit.
#include "front/paths.h"
#include "front/settings.h"
#include "fuzz_support.h"
#include "sim/virtual_pc.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

struct Rules {
    PathRules rules;
    bool (*lead)(uint8_t);
};

uint16_t effective(uint16_t limit) { return (limit == 0 || limit > path_capacity) ? path_capacity : limit; }

bool is_lead(const Rules& r, char c) { return r.lead != nullptr && r.lead(uint8_t(c)); }

// Character boundaries of `text`: a lead byte takes the byte after it.
std::set<size_t> boundaries(const Rules& r, const std::string& text)
{
    std::set<size_t> at { 0 };
    for (size_t i = 0; i < text.size();) {
        i += (i + 1 < text.size() && is_lead(r, text[i])) ? 2 : 1;
        at.insert(i);
    }
    return at;
}

// The longest run of whole characters of `text` within `limit` bytes.
std::string whole_prefix(const Rules& r, const std::string& text, size_t limit)
{
    size_t kept = 0;
    for (size_t at : boundaries(r, text))
        if (at <= limit)
            kept = at;
    return text.substr(0, kept);
}

bool has_single_byte(const Rules& r, const std::string& text, const char* bytes)
{
    for (size_t i = 0; i < text.size();) {
        size_t size = (i + 1 < text.size() && is_lead(r, text[i])) ? 2 : 1;
        if (size == 1 && std::string(bytes).find(text[i]) != std::string::npos)
            return true;
        i += size;
    }
    return false;
}

bool ends_in_separator(const Rules& r, const std::string& text)
{
    size_t last = 0, size = 0;
    for (size_t i = 0; i < text.size(); i += size) {
        last = i;
        size = (i + 1 < text.size() && is_lead(r, text[i])) ? 2 : 1;
    }
    return size == 1 && std::string(r.rules.separators).find(text[last]) != std::string::npos;
}

// The join of the parts, and where it may be cut: each piece is walked in
// characters of its own.
struct Join {
    std::string text;
    std::set<size_t> cuts;
    void add(const Rules& r, const std::string& piece)
    {
        size_t base = text.size();
        for (size_t at : boundaries(r, piece))
            cuts.insert(base + at);
        text += piece;
    }
};

Join join(const Rules& r, const std::string& drive, const std::string& directory, const std::string& name,
    const std::string& extension)
{
    Join j;
    if (r.rules.has_drives && !drive.empty()) {
        j.add(r, drive.substr(0, 1));
        j.add(r, ":");
    }
    if (!directory.empty()) {
        j.add(r, directory);
        if (!ends_in_separator(r, directory))
            j.add(r, std::string(1, r.rules.join_separator));
    }
    j.add(r, name);
    if (!extension.empty()) {
        if (extension[0] != '.')
            j.add(r, ".");
        j.add(r, extension);
    }
    return j;
}

// The merged path must be the longest cut of the join within the limit.
void check_merged(const Rules& r, const Join& j, const std::string& merged, const std::string& what)
{
    size_t limit = effective(r.rules.path_limit);
    size_t expected = 0;
    for (size_t at : j.cuts)
        if (at <= limit)
            expected = at;
    fuzz_check(merged.size() <= limit, what + ": merged path over the limit");
    fuzz_check(merged == j.text.substr(0, expected), what + ": merged path is not the join cut at a whole character");
}

struct Parts {
    std::string drive, directory, name, extension;
    bool has_name, has_extension;
    bool operator==(const Parts&) const = default;
};

Parts split(const std::string& text)
{
    PathParts parts;
    split_path(text.c_str(), &parts);
    return Parts { parts.drive, parts.directory, parts.name, parts.extension, parts.has_name, parts.has_extension };
}

std::string merge(const Parts& p)
{
    char path[path_capacity + 1];
    merge_path(p.drive.c_str(), p.directory.c_str(), p.name.c_str(), p.extension.c_str(), path);
    return path;
}

// Where `part` stands in `text` as whole characters at or after `from`;
// npos if nowhere.
size_t find_whole(const std::set<size_t>& cuts, const std::string& text, const std::string& part, size_t from)
{
    for (auto it = cuts.lower_bound(from); it != cuts.end(); ++it) {
        if (text.compare(*it, part.size(), part) == 0 && cuts.count(*it + part.size()))
            return *it;
    }
    return std::string::npos;
}

void check_split(const Rules& r, const std::string& text)
{
    Parts parts = split(text);
    const PathRules& rules = r.rules;

    std::string considered = text.substr(std::min(text.find_first_not_of(' '), text.size()));
    considered = whole_prefix(r, considered.substr(0, path_capacity + 1), effective(rules.path_limit));
    std::set<size_t> cuts = boundaries(r, considered);

    fuzz_check(parts.drive.size() <= 2, "drive over 2 bytes");
    fuzz_check(parts.directory.size() <= effective(rules.directory_limit), "directory over its limit");
    fuzz_check(parts.name.size() <= effective(rules.name_limit), "name over its limit");
    fuzz_check(parts.extension.size() <= effective(rules.extension_limit), "extension over its limit");
    fuzz_check(parts.has_name == !parts.name.empty(), "has_name");
    fuzz_check(parts.has_extension == !parts.extension.empty(), "has_extension");
    fuzz_check(parts.extension.empty() || parts.extension[0] == '.', "extension without its dot");
    fuzz_check(!has_single_byte(r, parts.name, rules.separators), "separator in the name");
    fuzz_check(!has_single_byte(r, parts.extension, rules.separators), "separator in the extension");
    fuzz_check(!has_single_byte(r, parts.extension.substr(std::min<size_t>(1, parts.extension.size())), "."),
        "a second dot in the extension");

    bool drive_expected
        = rules.has_drives && considered.size() >= 2 && considered[1] == ':' && !is_lead(r, considered[0]);
    fuzz_check(parts.drive == (drive_expected ? considered.substr(0, 2) : std::string()), "drive");

    // The parts in their order, each a run of whole characters.
    size_t at = parts.drive.size();
    fuzz_check(find_whole(cuts, considered, parts.directory, at) == at,
        "directory is not whole characters after the drive");
    at += parts.directory.size();
    size_t name_at = find_whole(cuts, considered, parts.name, at);
    fuzz_check(name_at != std::string::npos, "name is not whole characters of the text");
    if (!parts.extension.empty())
        fuzz_check(find_whole(cuts, considered, parts.extension, name_at + parts.name.size()) != std::string::npos,
            "extension is not whole characters after the name");

    // A part shorter than its limit by a whole double-byte character was
    // not cut; when none was, the parts are the text.
    bool cut = parts.directory.size() + 1 >= effective(rules.directory_limit)
        || parts.name.size() + 1 >= effective(rules.name_limit)
        || parts.extension.size() + 1 >= effective(rules.extension_limit);
    if (!cut)
        fuzz_check(parts.drive + parts.directory + parts.name + parts.extension == considered,
            "the parts of an uncut text do not join back to it");

    // Merging the parts and splitting again gives them back, where the
    // merge keeps them whole: a directory that ends in its separator, a
    // join within the limit, and a last component that does not become
    // "." or "..", nor a drive, and a path that does not begin with the
    // blanks that split skips (a part cut away to nothing under a limit of
    // one byte can leave ".:" or a blank in front).
    Join j = join(r, parts.drive, parts.directory, parts.name, parts.extension);
    std::string merged = merge(parts);
    check_merged(r, j, merged, "merge of split parts");
    std::string last = parts.name + parts.extension;
    bool becomes_drive = parts.drive.empty() && rules.has_drives && merged.size() >= 2 && merged[1] == ':'
        && !is_lead(r, merged[0]);
    bool whole = (parts.directory.empty() || ends_in_separator(r, parts.directory))
        && j.text.size() <= effective(rules.path_limit) && last != "." && last != ".." && !becomes_drive
        && (merged.empty() || merged[0] != ' ');
    if (whole)
        fuzz_check(split(merged) == parts, "split(merge(parts)) does not give the parts back: " + merged);

    // Under the PC-9801's limits the parts of any split always fit.
    if (rules.path_limit == 80 && rules.directory_limit == 65 && rules.name_limit == 8 && rules.extension_limit == 4)
        fuzz_check(j.text.size() <= 80, "split parts that do not fit the PC-9801's path limit");

    // The backup path in receive mode: the dated default name and the
    // default extension where the text gives none.
    char backup[path_capacity + 1];
    make_backup_path(text.c_str(), 'R', MachineDate { 1995, 9, 17 }, backup);
    Join expected = join(r, parts.drive, parts.directory, parts.has_name ? parts.name : "Z950917",
        parts.has_extension ? parts.extension : ".YDR");
    check_merged(r, expected, backup, "backup path");
}

Rules rules_for(FuzzInput& input)
{
    static bool (*const shift_jis)(uint8_t) = pc98_conventions().lead_byte;
    uint8_t choice = input.byte();
    switch (choice & 3) {
    case 1:
        return { pc98_conventions().path_rules, nullptr };
    case 2:
        return { PathRules { "/", '/', false, 0, 0, 0, 0 }, nullptr };
    case 3: {
        uint16_t path = uint16_t(input.byte() % 100);
        uint16_t directory = uint16_t(input.byte() % 70);
        uint16_t name = uint16_t(input.byte() % 12);
        uint16_t extension = uint16_t(input.byte() % 6);
        return { PathRules { "\\/", '\\', true, path, directory, name, extension }, shift_jis };
    }
    default:
        return { pc98_conventions().path_rules, shift_jis };
    }
}

}

int paths_fuzz(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    Rules r = rules_for(input);
    std::string rest = input.rest();

    std::vector<std::string> pieces;
    for (size_t start = 0; pieces.size() < 4;) {
        size_t end = rest.find('\0', start);
        pieces.push_back(rest.substr(start, std::min<size_t>(end == std::string::npos ? std::string::npos : end - start,
                                                  path_capacity)));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    pieces.resize(4);

    Pc98::Setup setup;
    setup.conventions.path_rules = r.rules;
    setup.conventions.lead_byte = r.lead;
    VirtualPc pc(setup);
    RunResult result = pc.run([&] {
        check_split(r, rest.substr(0, rest.find('\0')));
        Join j = join(r, pieces[0], pieces[1], pieces[2], pieces[3]);
        check_merged(r, j, merge(Parts { pieces[0], pieces[1], pieces[2], pieces[3], false, false }), "merge");
        return int16_t(0);
    });
    fuzz_check(!result.stuck && result.exit_status == 0, "the path functions ended the program");
    return 0;
}

TALVEK_FUZZ_ENTRY(paths_fuzz)
