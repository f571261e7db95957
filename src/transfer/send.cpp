// Mode S: the backup file is read and sent byte for byte, paced to the
// transmit queue, with a pause for the device after each stream file.
#include "comm/com.h"
#include "machine/services.h"
#include "transfer/status_line.h"
#include "transfer/stream.h"
#include "transfer/transfer.h"

namespace {

constexpr int16_t bar_cells = 30;
// "□" and "■"
constexpr const char* empty_cell = "\x81\xA0";
constexpr const char* full_cell = "\x81\xA1";

void draw_empty_bar()
{
    console_write("\r");
    for (int16_t cell = 0; cell < bar_cells; cell++)
        console_write(empty_cell);
    console_write("\r");
}

}

int16_t send_backup()
{
    int32_t file_size;
    int32_t total = 0;
    int32_t file_bytes = 0;
    int32_t bar_count = 0;
    StreamPosition position = { 0, 0 };
    QueueStatus status = { 0, 0, 0, 0 };
    // Nine tenths of up to 32767 needs more than 16 bits on the way.
    uint16_t limit = (uint16_t)((int32_t)queue_size * 9 / 10);
    bool end_met = false;
    bool supplied_queued = false; // the supplied end byte has gone into the queue

    file_seek_end(backup_file);
    file_size = file_tell(backup_file);
    file_seek_start(backup_file);

    if (verbose)
        console_write("\rReady");
    else
        draw_empty_bar();

    for (;;) {
        uint8_t byte;
        int16_t read = file_getc(backup_file);
        if (read != file_eof) {
            byte = (uint8_t)read;
            file_bytes++;
            total++;
        } else {
            // A failed read is no end of the file: stopping here would
            // restore only part of the backup.
            if (file_error(backup_file)) {
                report_file_error("Read error");
                return -1;
            }
            end_met = true;
            if (file_bytes == 0)
                break;
            // The last stream file lacks its end byte: supply one, uncounted.
            byte = end_byte;
        }

        if (!check_stream_byte(&position, byte)) {
            report_illegal_format();
            return -1;
        }

        if (verbose) {
            com_queue_status(&status);
            int32_t percent = file_size > 0 ? total * 100 / file_size : 0;
            // "\r送信 %5u／%6ld／%d／%ld(%ld%%)"
            console_printf("\r\x91\x97\x90\x4D %5u" TEXT_SLASH "%6ld" TEXT_SLASH "%d" TEXT_SLASH "%ld(%ld%%)",
                (unsigned)status.tx_count, (long)file_bytes, (int)position.files_done, (long)total, (long)percent);
        } else {
            // The test comes before the count is raised: one cell every
            // size / 30 + 1 passes.
            if (bar_count == file_size / bar_cells) {
                console_write(full_cell);
                bar_count = 0;
            } else {
                bar_count++;
            }
        }

        do {
            com_queue_status(&status);
            if (verbose)
                console_printf("\rsend %5u", (unsigned)status.tx_count);
        } while (status.tx_count > limit && stop_requested == 0);
        if (stop_requested != 0) {
            // This pass's byte was counted when it was read and is never sent.
            if (!end_met)
                total--;
            break;
        }

        if (com_put(byte) != com_done) {
            clear_status_line();
            stdout_printf("*** Send error.\n");
            return -1;
        }
        if (end_met)
            supplied_queued = true;

        if (byte == end_byte) {
            // The device stores the file once it has all of it: wait until
            // the queue is empty, then give it time.
            do {
                com_queue_status(&status);
                if (verbose)
                    console_printf("\rwait %5u", (unsigned)status.tx_count);
            } while (status.tx_count != 0 && stop_requested == 0);
            if (stop_requested != 0)
                break;
            file_bytes = 0;
            close_stream_file(&position);
            if (verbose)
                console_write("\ridle");
            wait_ms((uint16_t)(file_wait_seconds * 1000));
        }

        if (end_met || stop_requested != 0)
            break;
    }

    // STOP ends the sending: what is still queued is dropped, and the count
    // of it is taken in the same moment, so the handler cannot hand the
    // 8251A one more byte between the two. The total is then what the
    // device gets: every byte that left the queue, the two in the 8251A
    // included, which it still sends. With nothing queued (a STOP in a
    // pause, or once the queue has drained) there is nothing to drop, and
    // the chip is left alone.
    if (stop_requested != 0) {
        uint16_t saved = interrupts_save_disable();
        com_queue_status(&status);
        if (status.tx_count != 0)
            com_reset();
        interrupts_restore(saved);
    }

    // Bytes still queued when the run stopped never reached the device. The
    // supplied end byte, queued last, is among them while any are left, and
    // it is no byte of the file: the total would otherwise come out one
    // short, below zero when the device held the whole file back.
    uint16_t queued = status.tx_count;
    if (supplied_queued && queued > 0)
        queued--;
    total -= queued;
    report_totals(total, position.files_done);
    return 0;
}
