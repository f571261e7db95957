// The machine services as the program calls them: each one forwards to the
// machine the program runs on.
#include "machine/services.h"

#include "machine/pc98.h"
#include "machine/text_format.h"

#include <cstdio>
#include <string>

namespace {

Pc98& machine() { return Pc98::current(); }

// A printf format's text: in `small` when it fits, else in `large`.
std::string_view format_text(char (&small)[256], std::string& large, const char* format, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    int length = format_common(small, sizeof small, format, copy);
    va_end(copy);
    if (length >= 0)
        return { small, size_t(length) };
    va_copy(copy, arguments);
    length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return {};
    if (size_t(length) < sizeof small)
        return { small, size_t(length) };
    large.assign(size_t(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, arguments);
    large.resize(size_t(length));
    return large;
}

}

uint8_t port_read(uint8_t port) { return machine().service_port_read(port); }
void port_write(uint8_t port, uint8_t value) { machine().service_port_write(port, value); }
void io_wait() { machine().service_io_wait(); }

uint16_t interrupts_save_disable() { return machine().service_interrupts_save_disable(); }
void interrupts_restore(uint16_t saved) { machine().service_interrupts_restore(saved); }
void interrupts_enable() { machine().service_interrupts_enable(); }
void interrupts_disable() { machine().service_interrupts_disable(); }

InterruptHandler vector_get(uint8_t number) { return machine().service_vector_get(number); }
void vector_set(uint8_t number, InterruptHandler handler) { machine().service_vector_set(number, handler); }

uint8_t bios_byte(uint16_t offset) { return machine().service_bios_byte(offset); }

void console_write(const char* text) { machine().service_console_write(text); }

void console_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char small[256];
    std::string large;
    std::string_view text = format_text(small, large, format, arguments);
    va_end(arguments);
    machine().service_console_write(text);
}

void stdout_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char small[256];
    std::string large;
    std::string_view text = format_text(small, large, format, arguments);
    va_end(arguments);
    machine().service_stream_write(false, text);
}

void stderr_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char small[256];
    std::string large;
    std::string_view text = format_text(small, large, format, arguments);
    va_end(arguments);
    machine().service_stream_write(true, text);
}

const char* error_text() { return machine().service_error_text(); }
uint16_t key_read() { return machine().service_key_read(); }
void wait_ms(uint16_t milliseconds) { machine().service_wait_ms(milliseconds); }
int32_t clock_seconds() { return machine().service_clock_seconds(); }
MachineDate date_today() { return machine().service_date(); }
bool is_lead_byte(uint8_t byte) { return machine().service_is_lead_byte(byte); }
const PathRules& path_rules() { return machine().service_path_rules(); }
const CommandLineRules& command_line_rules() { return machine().service_command_line_rules(); }

MachineFile* file_open(const char* path, const char* mode) { return machine().service_file_open(path, mode); }
int16_t file_close(MachineFile* file) { return machine().service_file_close(file); }
int16_t file_getc(MachineFile* file) { return machine().service_file_getc(file); }
int16_t file_putc(uint8_t byte, MachineFile* file) { return machine().service_file_putc(byte, file); }
int16_t file_seek_end(MachineFile* file) { return machine().service_file_seek(file, true); }
int16_t file_seek_start(MachineFile* file) { return machine().service_file_seek(file, false); }
int32_t file_tell(MachineFile* file) { return machine().service_file_tell(file); }
int16_t file_error(MachineFile* file) { return machine().service_file_error(file); }
bool file_exists(const char* path) { return machine().service_file_exists(path); }
void file_mark_complete(MachineFile* file) { machine().service_file_mark_complete(file); }
bool file_size_fits(const char* path) { return machine().service_file_size_fits(path); }

const char* serial_device_usage() { return machine().service_serial_device_usage(); }
void serial_device_choose(const char* device) { machine().service_serial_device_choose(device); }
const char* serial_line_attach() { return machine().service_serial_line_attach(); }
bool serial_line_lost() { return machine().service_serial_line_lost(); }

void* memory_alloc(uint16_t size) { return machine().service_memory_alloc(size); }
void program_exit(int16_t status) { machine().service_exit(status); }
