// Runs one transfer loop on the virtual PC-9801 the way the run sequence
// does: the two driver buffers, the port opened at 8 data bits and XON/XOFF,
// the backup file, the STOP key handler, the loop, and everything closed
// again. Also the Shift-JIS texts that the loops show.
#pragma once

#include "sim/virtual_pc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

struct LoopSetup {
    char mode = 'R';               // 'R': receive_backup, 'S': send_backup
    std::string path = "A:\\BACKUP.YDR";
    uint16_t speed = 8;            // 19200 bps
    uint8_t parity = 0;            // the run sequence's is 0; 1 (even) lets parity errors show
    uint16_t verbose = 0;
    int16_t file_wait_seconds = 2;
    uint16_t queue_size = 1024;
    // Runs on the machine after the port and the file are open, before the loop.
    std::function<void()> before_loop;
};

// What the loop returned is the result's exit_status; a port or file that
// would not open gives loop_not_run.
constexpr int16_t loop_not_run = 100;
RunResult run_transfer_loop(VirtualPc& pc, const LoopSetup& setup, const RunScript& script = {});

// Texts as the loops write them (Shift-JIS).
namespace sjis {
inline const std::string bytes = "\xCA\xDE\xB2\xC4";          // ﾊﾞｲﾄ
inline const std::string files = "\xCC\xA7\xB2\xD9";          // ﾌｧｲﾙ
inline const std::string slash = "\x81\x5E";                  // ／
inline const std::string receiving = "\x8E\xF3\x90\x4D";      // 受信
inline const std::string sending = "\x91\x97\x90\x4D";        // 送信
inline const std::string empty_cell = "\x81\xA0";             // □
inline const std::string full_cell = "\x81\xA1";              // ■
}

// "%ldﾊﾞｲﾄ／%dﾌｧｲﾙ " as the totals line shows it.
std::string totals_text(long bytes, int files);
// How many times `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part);

// Byte strings compared without printing kilobytes of them: on a
// difference, the lengths and the first differing position.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// "\r%70c\r" with a space: the status line cleared.
extern const std::string clear_line;
std::string without_trailing_blank(std::string text);

// The first screen row as a person sees it once the console writes have
// gone up to the first occurrence of `write` and `extra` bytes beyond it,
// or up to just before it.
std::string status_line_at(const std::string& console, const std::string& write, size_t extra = 0);
std::string status_line_before(const std::string& console, const std::string& write);
