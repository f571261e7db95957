// The machine services as the program calls them, each written once: it
// enters the machine the program runs on at the service's cost (and, for
// the idle jump, says whether it changes anything the machine can see),
// does its work on the machine's pieces, and leaves.
#include "machine/services.h"

#include "machine/io_bus.h"
#include "machine/pc98.h"
#include "machine/text_format.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

using Quiet = ServiceTime::QuietKind;

Pc98& machine() { return Pc98::current(); }
// For the services every character passes (see Pc98::running).
Pc98& running() { return Pc98::running(); }
const ServiceCosts& costs(const Pc98& machine) { return machine.costs(); }

// What the C library makes of a printf format: the formats and
// conversions that format_kept leaves to it.
[[gnu::noinline]] std::string format_by_c_library(const char* format, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return {};
    std::string text(size_t(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(size_t(length));
    return text;
}

// A printf format's text, handed to `write`.
template<typename Write>
void write_formatted(const char* format, va_list arguments, Write write)
{
    char text[256];
    va_list copy;
    va_copy(copy, arguments);
    int length = format_kept(text, sizeof text, format, copy);
    va_end(copy);
    if (length >= 0) [[likely]]
        write(std::string_view(text, size_t(length)));
    else
        write(format_by_c_library(format, arguments));
}

}

// ---- ports ----

uint8_t port_read(uint8_t port) { return Pc98::port_read_service(port); }

void port_write(uint8_t port, uint8_t value) { Pc98::port_write_service(port, value); }

void io_wait() { running().wait_port_service(); }

// ---- the interrupt flag and vectors ----

uint16_t interrupts_save_disable() { return running().flag_service(ServiceTime::quiet_save_disable, false) ? 1 : 0; }

void interrupts_restore(uint16_t saved)
{
    static_assert(ServiceTime::quiet_restore_set == ServiceTime::quiet_restore_clear + 2);
    bool on = saved != 0;
    running().flag_service(Quiet(ServiceTime::quiet_restore_clear | uint8_t(on) << 1), on);
}

void interrupts_enable() { running().flag_service(ServiceTime::quiet_enable, true); }
void interrupts_disable() { running().flag_service(ServiceTime::quiet_disable, false); }

InterruptHandler vector_get(uint8_t number)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other, ServiceTime::quiet_other);
    return m.vector(number);
}

void vector_set(uint8_t number, InterruptHandler handler)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other);
    m.set_vector(number, handler);
}

uint8_t bios_byte(uint16_t offset)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other, ServiceTime::quiet_other);
    return m.bios_byte(offset);
}

// ---- console, streams, keyboard ----

namespace {

// Every console write but console_printf's short way, whose common path is
// written out there.
[[gnu::noinline]] void write_to_console(std::string_view text) { running().console_service(text); }

void write_to_stream(bool error_stream, std::string_view text)
{
    Pc98& m = machine();
    ServiceCall call(m, Time(text.size()) * costs(m).stream_byte);
    m.write_stream(error_stream, text);
}

}

namespace {

// A write of one byte (the status line's "\r"), its length known.
[[gnu::noinline]] void write_byte_to_console(char byte) { running().console_service({ &byte, 1 }); }

}

void console_write(const char* text)
{
    if (text[0] != '\0' && text[1] == '\0')
        write_byte_to_console(text[0]);
    else
        write_to_console(text);
}

// Twice a byte of a backup: formatted the short way where it can be,
// without a copy of the arguments (which the other ways take from their
// start again) and into the kept format's own text, which goes to the
// console as it is.
void console_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string_view kept = format_short(format, arguments);
    va_end(arguments);
    if (kept.data()) [[likely]] {
        running().console_service(kept, true);
        return;
    }
    char text[256];
    va_start(arguments, format);
    int length = format_kept(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length >= 0) [[likely]] {
        write_to_console({ text, size_t(length) });
        return;
    }
    va_start(arguments, format);
    std::string by_library = format_by_c_library(format, arguments);
    va_end(arguments);
    write_to_console(by_library);
}

void stdout_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    write_formatted(format, arguments, [](std::string_view text) { write_to_stream(false, text); });
    va_end(arguments);
}

void stderr_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    write_formatted(format, arguments, [](std::string_view text) { write_to_stream(true, text); });
    va_end(arguments);
}

const char* error_text()
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other, ServiceTime::quiet_other);
    return m.error_text();
}

uint16_t key_read()
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other);
    return m.next_key();
}

void wait_ms(uint16_t milliseconds_to_wait)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other);
    m.run_until(m.now() + milliseconds(milliseconds_to_wait));
}

int32_t clock_seconds()
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other, ServiceTime::quiet_other);
    if (!m.virtual_clock())
        return int32_t(std::time(nullptr));
    return m.setup().start_seconds + int32_t(m.now() / picoseconds_per_second);
}

MachineDate date_today()
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other, ServiceTime::quiet_other);
    if (m.virtual_clock())
        return m.setup().date;
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return MachineDate { int16_t(local.tm_year + 1900), int16_t(local.tm_mon + 1), int16_t(local.tm_mday) };
}

// The system's tables: no machine time, no service boundary.
bool is_lead_byte(uint8_t byte)
{
    const SystemConventions& conventions = machine().setup().conventions;
    return conventions.lead_byte && conventions.lead_byte(byte);
}

const PathRules& path_rules() { return machine().setup().conventions.path_rules; }
const CommandLineRules& command_line_rules() { return machine().setup().conventions.command_line_rules; }

// ---- files ----

MachineFile* file_open(const char* path, const char* mode)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).file_call);
    return m.files().open(path, mode);
}

int16_t file_close(MachineFile* file)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).file_call);
    return m.files().close(file);
}

int16_t file_getc(MachineFile* file)
{
    Pc98& m = running();
    ServiceCall call(m, costs(m).file_call);
    return m.files().getc(file);
}

int16_t file_putc(uint8_t byte, MachineFile* file)
{
    Pc98& m = running();
    ServiceCall call(m, costs(m).file_call);
    return m.files().putc(byte, file);
}

namespace {

int16_t seek_file(MachineFile* file, bool to_end)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).file_call);
    return m.files().seek(file, to_end);
}

}

int16_t file_seek_end(MachineFile* file) { return seek_file(file, true); }
int16_t file_seek_start(MachineFile* file) { return seek_file(file, false); }

int32_t file_tell(MachineFile* file)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).file_call);
    return m.files().tell(file);
}

int16_t file_error(MachineFile* file)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other, ServiceTime::quiet_other);
    return FileTable::error(file);
}

bool file_exists(const char* path)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).file_call);
    return m.files().exists(path);
}

// Bookkeeping for a host's disk, not a call of the PC-9801's: it takes no
// machine time and is no service boundary.
void file_mark_complete(MachineFile* file) { FileTable::mark_complete(file); }

// A host's check before the port opens, not a call of the PC-9801's: it
// takes no machine time and is no service boundary.
bool file_size_fits(const char* path) { return machine().files().size_fits(path); }

// ---- the host's serial device ----

const char* serial_device_usage()
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other, ServiceTime::quiet_other);
    return m.serial_slot() ? m.serial_slot()->usage_line() : nullptr;
}

void serial_device_choose(const char* device)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other);
    if (m.serial_slot())
        m.serial_slot()->choose(device);
}

const char* serial_line_attach()
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other);
    return m.attach_serial_line();
}

// The PC-9801's own port has no such service: without a host's device it
// costs the machine no time.
bool serial_line_lost()
{
    Pc98& m = machine();
    if (!m.serial_slot())
        return false;
    ServiceCall call(m, costs(m).other);
    return m.serial_slot()->line_lost();
}

// ---- memory and exit ----

void* memory_alloc(uint16_t size)
{
    Pc98& m = machine();
    ServiceCall call(m, costs(m).other);
    return m.allocate(size);
}

void program_exit(int16_t status) { machine().end_program(status); }
