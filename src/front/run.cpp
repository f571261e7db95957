#include "front/run.h"

#include "comm/com.h"
#include "machine/services.h"
#include "transfer/transfer.h"

namespace {

// Bytes of the buffer for the direction that does not carry the stream.
constexpr uint16_t small_buffer_size = 32;

constexpr uint16_t key_break = 0x03;

// "%sに上書きしてよろしいですか(Y/N)?"
constexpr const char* text_overwrite_question = "%s\x82\xC9\x8F\xE3\x8F\x91\x82\xAB\x82\xB5\x82\xC4\x82\xE6\x82\xEB\x82\xB5\x82\xA2\x82\xC5\x82\xB7\x82\xA9(Y/N)?";
// "受信：ＺAURUS to ＰC(%s)\n"
constexpr const char* text_receive_heading = "\x8E\xF3\x90M\x81\x46\x82yAURUS to \x82oC(%s)\n";
// "送信：ＰC(%s) to ＺAURUS\n"
constexpr const char* text_send_heading = "\x91\x97\x90M\x81\x46\x82oC(%s) to \x82yAURUS\n";
// "異常終了\n"
constexpr const char* text_abnormal_end = "\x88\xD9\x8F\xED\x8FI\x97\xB9\n";
// "中断"
constexpr const char* text_stopped = "\x92\x86\x92\x66";
// "完了"
constexpr const char* text_finished = "\x8A\xAE\x97\xB9";
// "(%.0f秒)\n"
constexpr const char* text_elapsed = "(%.0f\x95\x62)\n";

InterruptHandler saved_break_vector;
// Set by break_key_isr: Ctrl-C since the port was opened.
volatile uint16_t break_requested;

uint16_t upper_case(uint16_t key)
{
    return key >= 'a' && key <= 'z' ? uint16_t(key - 'a' + 'A') : key;
}

// Asks before an existing backup file is overwritten; Ctrl-C answers N.
char ask_overwrite(const char* path)
{
    stdout_printf(text_overwrite_question, path);
    char answer = 0;
    while (!answer) {
        uint16_t key = upper_case(key_read());
        if (key == 'Y' || key == 'N')
            answer = char(key);
        else if (key == key_break)
            answer = 'N';
    }
    stdout_printf("%c\n", answer);
    return answer;
}

// The port and the break handler go together: every way out after the
// port is open puts both back.
void close_port()
{
    com_close();
    vector_set(vector_break, saved_break_vector);
}

}

void stop_key_isr()
{
    stop_requested = 1;
}

void break_key_isr()
{
    break_requested = 1;
    stop_requested = 1;
}

int16_t perform_run(const RunSettings* settings)
{
    bool receiving = settings->mode == 'R';

    ComConfig config {};
    config.speed = settings->speed_code;
    config.data_bits = 3;
    config.stop_bits = 0;
    config.parity = 0;
    config.flow = 1;
    config.rx_size = receiving ? queue_size : small_buffer_size;
    config.tx_size = receiving ? small_buffer_size : queue_size;

    // Both buffers are asked for before either is tested.
    config.rx_buffer = static_cast<uint8_t*>(memory_alloc(config.rx_size));
    config.tx_buffer = static_cast<uint8_t*>(memory_alloc(config.tx_size));
    if (!config.rx_buffer || !config.tx_buffer) {
        stdout_printf("*** Not enough memory.\n");
        program_exit(1);
    }

    saved_break_vector = vector_get(vector_break);
    break_requested = 0;
    // A host's serial device is opened here; the PC-9801's port is always there.
    const char* line_failure = serial_line_attach();
    if (line_failure || com_open(&config) != 0) {
        stdout_printf("*** Couldn't initialize RS-232C port");
        if (line_failure)
            stdout_printf(": %s", line_failure);
        stdout_printf("\n");
        program_exit(1);
    }
    vector_set(vector_break, break_key_isr);

    if (receiving) {
        // The question is for every name the system has, also one that
        // cannot be read.
        if (file_exists(settings->path) && ask_overwrite(settings->path) == 'N') {
            close_port();
            return 1;
        }
        backup_file = file_open(settings->path, "wb");
        if (!backup_file) {
            stdout_printf("*** Cannot open output \"%s\": %s\n", settings->path, error_text());
            close_port();
            return 1;
        }
    } else {
        backup_file = file_open(settings->path, "rb");
        if (!backup_file) {
            stdout_printf("*** Cannot open input \"%s\": %s\n", settings->path, error_text());
            close_port();
            return 1;
        }
    }

    int32_t start_time = clock_seconds();

    // A Ctrl-C since the port opened (while the file was being opened,
    // say) is not lost: the transfer starts stopped.
    stop_requested = break_requested;
    InterruptHandler saved_stop_vector = vector_get(vector_stop_key);
    vector_set(vector_stop_key, stop_key_isr);

    int16_t result;
    if (receiving) {
        stdout_printf(text_receive_heading, settings->path);
        result = receive_backup();
    } else {
        stdout_printf(text_send_heading, settings->path);
        result = send_backup();
    }
    vector_set(vector_stop_key, saved_stop_vector);

    // A transfer that the host ended because the device went away failed,
    // whatever its loop made of the stop.
    if (result >= 0 && serial_line_lost())
        result = -1;
    if (result < 0) {
        stdout_printf("%s", text_abnormal_end);
    } else {
        stdout_printf("%s", stop_requested ? text_stopped : text_finished);
        stdout_printf(text_elapsed, double(clock_seconds() - start_time));
        result = 0;
    }

    // Only a finished backup may take an old one's place.
    if (receiving && result >= 0 && !stop_requested)
        file_mark_complete(backup_file);
    int16_t status = result < 0 ? 255 : 0;
    if (file_close(backup_file) != 0) {
        stdout_printf("*** Cannot close \"%s\": %s\n", settings->path, error_text());
        // A backup that may not have reached the disk is no success.
        if (receiving)
            status = 255;
    }
    backup_file = nullptr;
    close_port();
    return status;
}
