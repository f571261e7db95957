// Mode R: every byte that arrives is checked and appended to the backup
// file; the run ends when the line stays quiet after an end byte.
#include "comm/com.h"
#include "machine/services.h"
#include "transfer/status_line.h"
#include "transfer/stream.h"
#include "transfer/transfer.h"

namespace {

// Any line error, or any bit of the high byte.
constexpr uint16_t receive_error_bits = 0xFF78;
constexpr uint16_t quiet_poll_ms = 100;
constexpr int16_t quiet_polls_per_unit = 20; // quiet-wait polls for each unit of file_wait_seconds

// Takes a snapshot and reports a byte that the driver lost to a full
// receive queue: such a byte is missing from the backup, so the run fails.
bool snapshot_lost_byte(QueueStatus* status)
{
    if (com_queue_status(status) == 0)
        return false;
    clear_status_line();
    stdout_printf("*** Receive buffer overflow.\n");
    return true;
}

enum WaitOutcome : int16_t { wait_failed = -1, wait_over = 0, wait_next_file = 1 };

// After an end byte: polls the queue until a byte comes (the next stream
// file), file_wait_seconds x 20 polls 100 ms apart have found it empty, or
// STOP.
int16_t quiet_wait(QueueStatus* status)
{
    uint16_t countdown = (uint16_t)(file_wait_seconds * quiet_polls_per_unit);
    while (countdown != 0 && stop_requested == 0) {
        if (snapshot_lost_byte(status))
            return wait_failed;
        if (verbose)
            console_printf("\rwait %5u", (unsigned)status->rx_count);
        if (status->rx_count != 0)
            break;
        wait_ms(quiet_poll_ms);
        countdown--;
    }
    // A byte that came during the last pause belongs to the next stream
    // file: look once more, or it would be left out of the backup.
    if (countdown == 0 && stop_requested == 0) {
        if (snapshot_lost_byte(status))
            return wait_failed;
        if (verbose)
            console_printf("\rwait %5u", (unsigned)status->rx_count);
    }
    if (status->rx_count != 0 && stop_requested == 0)
        return wait_next_file;
    return wait_over;
}

}

int16_t receive_backup()
{
    int32_t total = 0;
    StreamPosition position = { 0, 0 };
    QueueStatus status = { 0, 0, 0, 0 };

    console_write("\rReady");
    for (;;) {
        if (snapshot_lost_byte(&status))
            return -1;
        if (status.rx_count != 0) {
            uint8_t byte = 0;
            uint16_t line = com_get(&byte);
            if (line & receive_error_bits) {
                clear_status_line();
                stdout_printf("*** Receive error(%02X).\n", (unsigned)line);
                return -1;
            }
            if (!check_stream_byte(&position, byte)) {
                report_illegal_format();
                return -1;
            }
            if (file_putc(byte, backup_file) == file_eof) {
                report_file_error("Write error");
                return -1;
            }
            total++;

            console_write("\r");
            if (verbose) {
                // "受信 %5u／": the count includes this byte
                console_printf("\x8E\xF3\x90\x4D %5u" TEXT_SLASH, (unsigned)status.rx_count);
            }
            // "%6ldﾊﾞｲﾄ"
            console_printf("%6ld" TEXT_BYTES, (long)total);

            if (byte == end_byte) {
                close_stream_file(&position);
                // "／%dﾌｧｲﾙ": stays in view behind later byte totals
                console_printf(TEXT_SLASH "%d" TEXT_FILES, (int)position.files_done);
                int16_t outcome = quiet_wait(&status);
                if (outcome == wait_failed)
                    return -1;
                if (outcome == wait_next_file)
                    continue;
                break;
            }
        }
        // With STOP set the quiet wait would end at its first test: finish.
        if (stop_requested != 0)
            break;
    }

    report_totals(total, position.files_done);
    return 0;
}
