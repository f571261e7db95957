// What a backup file holds, judged byte by byte with the stream rule that
// both transfer loops apply (transfer/stream.h): its stream files and their
// sizes, whether it ends with an end byte, where it was cut or first breaks
// the rule, and what a send run would make of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BackupCheck {
    enum class Verdict { whole, cut, illegal };
    Verdict verdict = Verdict::cut;
    int64_t size = 0;                  // bytes in the file
    std::vector<int64_t> file_sizes;   // stream files ended by an end byte, the end byte included
    int64_t open_bytes = 0;            // bytes of a last stream file without its end byte
    bool cut_in_prefix = false;        // that file is cut inside its signature

    // An illegal file: the first byte that breaks a signature.
    int64_t illegal_offset = -1;
    uint8_t illegal_byte = 0;
    uint8_t expected_byte = 0;

    // A send run: the stream files the device receives with their end
    // bytes (one supplied for a cut file), and whether the run fails with
    // "*** Illegal data format." after them.
    size_t files_sent = 0;
    bool end_byte_supplied = false;
    bool send_fails = false;
};

class BackupChecker {
public:
    // Takes the next bytes of the file, in order. Once a byte has broken
    // the rule the rest is not looked at.
    void add(const uint8_t* bytes, size_t count);
    void add(const std::string& bytes) { add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
    // The verdict once the whole file has been added.
    BackupCheck finish() const;

private:
    BackupCheck m_check;
    int16_t m_files_done = 0;  // the loops' StreamPosition, kept between calls
    int16_t m_prefix_index = 0;
    bool m_illegal = false;
};

// The report a person reads, one line each: the sizes, the verdict, and
// what `talvek S` would do with the file.
std::vector<std::string> describe(const BackupCheck& check, const std::string& name);

// Exit status of talvek_check: 0 whole, 1 cut (or empty), 2 illegal.
int exit_status(const BackupCheck& check);
