#include "support/backup_check.h"

#include "transfer/stream.h"

#include <cctype>
#include <cstdio>

void BackupChecker::add(const uint8_t* bytes, size_t count)
{
    StreamPosition position = { m_files_done, m_prefix_index };
    for (size_t i = 0; i < count && !m_illegal; ++i) {
        uint8_t byte = bytes[i];
        int16_t index = position.prefix_index;
        if (!check_stream_byte(&position, byte)) {
            m_illegal = true;
            m_check.illegal_offset = m_check.size + int64_t(i);
            m_check.illegal_byte = byte;
            m_check.expected_byte = uint8_t(header_signature[index]);
            break;
        }
        ++m_check.open_bytes;
        if (byte == end_byte) {
            // As the loops do once the end byte has been written or sent.
            close_stream_file(&position);
            m_check.file_sizes.push_back(m_check.open_bytes);
            m_check.open_bytes = 0;
        }
    }
    m_check.size += int64_t(count);
    m_files_done = position.files_done;
    m_prefix_index = position.prefix_index;
}

BackupCheck BackupChecker::finish() const
{
    BackupCheck check = m_check;
    check.files_sent = check.file_sizes.size();
    if (m_illegal) {
        check.verdict = BackupCheck::Verdict::illegal;
        check.send_fails = true;
    } else if (check.open_bytes == 0 && check.size > 0) {
        check.verdict = BackupCheck::Verdict::whole;
    } else {
        check.verdict = BackupCheck::Verdict::cut;
        if (check.open_bytes > 0) {
            // The send loop supplies the missing end byte, which passes the
            // rule like any other byte, or fails it inside a signature.
            StreamPosition position = { m_files_done, m_prefix_index };
            check.cut_in_prefix = !check_stream_byte(&position, end_byte);
            check.send_fails = check.cut_in_prefix;
            check.end_byte_supplied = !check.send_fails;
            if (check.end_byte_supplied)
                ++check.files_sent;
        }
    }
    return check;
}

namespace {

std::string plural(int64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string byte_text(uint8_t byte)
{
    char text[16];
    if (std::isprint(byte))
        std::snprintf(text, sizeof text, "0x%02X '%c'", byte, byte);
    else
        std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

}

std::vector<std::string> describe(const BackupCheck& check, const std::string& name)
{
    std::vector<std::string> lines;
    size_t whole_files = check.file_sizes.size();
    bool illegal = check.verdict == BackupCheck::Verdict::illegal;
    std::string head = name + ": " + plural(check.size, "byte", "bytes") + ", ";
    if (whole_files == 0 && check.open_bytes > 0)
        head += illegal ? "the start of a stream file" : "a cut stream file";
    else
        head += plural(int64_t(whole_files), "stream file", "stream files")
            + (check.open_bytes == 0 ? "" : illegal ? " and the start of another" : " and a cut one");
    if (illegal)
        head += " before an illegal byte";
    lines.push_back(head);
    for (size_t i = 0; i < whole_files; ++i)
        lines.push_back("  " + std::to_string(i + 1) + ": " + plural(check.file_sizes[i], "byte", "bytes"));
    if (check.open_bytes > 0)
        lines.push_back("  " + std::to_string(whole_files + 1) + ": " + plural(check.open_bytes, "byte", "bytes")
            + (illegal ? " before the illegal byte" : ", no end byte"));

    std::string next_file = std::to_string(whole_files + 1);
    switch (check.verdict) {
    case BackupCheck::Verdict::whole:
        lines.push_back("whole: it ends with the end byte of stream file " + std::to_string(whole_files));
        break;
    case BackupCheck::Verdict::cut:
        if (check.size == 0)
            lines.push_back("cut: the file is empty (a backup stopped before anything came)");
        else
            lines.push_back("cut: it ends at offset " + std::to_string(check.size) + ", "
                + plural(check.open_bytes, "byte", "bytes") + " into stream file " + next_file
                + (check.cut_in_prefix ? ", inside its signature" : ""));
        break;
    case BackupCheck::Verdict::illegal:
        lines.push_back("illegal: at offset " + std::to_string(check.illegal_offset) + " stream file " + next_file
            + " has " + byte_text(check.illegal_byte) + " where its signature has " + byte_text(check.expected_byte));
        break;
    }

    std::string sent = plural(int64_t(check.files_sent), "stream file", "stream files");
    if (check.size == 0)
        lines.push_back("talvek S would send nothing");
    else if (!check.send_fails)
        lines.push_back("talvek S would send it: " + sent + (check.end_byte_supplied ? ", the last with an end byte added" : ""));
    else
        lines.push_back("talvek S would send " + sent + (check.open_bytes > 0 ? " and the start of the next" : "")
            + ", then stop with \"*** Illegal data format.\"");
    return lines;
}

int exit_status(const BackupCheck& check)
{
    switch (check.verdict) {
    case BackupCheck::Verdict::whole:
        return 0;
    case BackupCheck::Verdict::cut:
        return 1;
    case BackupCheck::Verdict::illegal:
        break;
    }
    return 2;
}
