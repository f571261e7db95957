#include "support/transfer_loop.h"

#include "comm/com.h"
#include "front/settings.h"
#include "machine/services.h"
#include "transfer/transfer.h"

#include <cstdio>

namespace {

void stop_key_handler() { stop_requested = 1; }

}

RunResult run_transfer_loop(VirtualPc& pc, const LoopSetup& setup, const RunScript& script)
{
    return pc.run(
        [&setup]() -> int16_t {
            verbose = setup.verbose;
            file_wait_seconds = setup.file_wait_seconds;
            queue_size = setup.queue_size;

            bool receive = setup.mode == 'R';
            uint16_t rx_size = receive ? queue_size : 32;
            uint16_t tx_size = receive ? 32 : queue_size;
            auto* rx_buffer = static_cast<uint8_t*>(memory_alloc(rx_size));
            auto* tx_buffer = static_cast<uint8_t*>(memory_alloc(tx_size));
            ComConfig config { setup.speed, 3, 0, setup.parity, 1, rx_size, rx_buffer, tx_size, tx_buffer };
            if (!rx_buffer || !tx_buffer || com_open(&config) != 0)
                return loop_not_run;
            backup_file = file_open(setup.path.c_str(), receive ? "wb" : "rb");
            if (!backup_file) {
                com_close();
                return loop_not_run;
            }
            if (setup.before_loop)
                setup.before_loop();

            stop_requested = 0;
            InterruptHandler saved_stop = vector_get(vector_stop_key);
            vector_set(vector_stop_key, stop_key_handler);
            int16_t result = receive ? receive_backup() : send_backup();
            vector_set(vector_stop_key, saved_stop);

            file_close(backup_file);
            backup_file = nullptr;
            com_close();
            return result;
        },
        script);
}

std::string totals_text(long bytes, int files)
{
    return std::to_string(bytes) + sjis::bytes + sjis::slash + std::to_string(files) + sjis::files + " ";
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    auto byte_at = [](const std::string& text, size_t position) {
        if (position >= text.size())
            return std::string("end");
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", unsigned(uint8_t(text[position])));
        return std::string(hex);
    };
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected; first difference at " << at << ": "
                                         << byte_at(actual, at) << " for " << byte_at(expected, at);
}

const std::string clear_line = "\r" + std::string(70, ' ') + "\r";

std::string without_trailing_blank(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

namespace {

std::string first_row(const std::string& console, size_t length)
{
    Screen screen;
    screen.write(console.substr(0, length));
    return screen.row(0);
}

}

std::string status_line_at(const std::string& console, const std::string& write, size_t extra)
{
    size_t at = console.find(write);
    return at == std::string::npos ? "(not written)" : first_row(console, at + write.size() + extra);
}

std::string status_line_before(const std::string& console, const std::string& write)
{
    size_t at = console.find(write);
    return at == std::string::npos ? "(not written)" : first_row(console, at);
}
