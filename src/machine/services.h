// The machine services: everything the program uses of the PC-9801, MS-DOS,
// the console, the keyboard and the clock. The program reaches the machine
// only through these functions; behind them stands the virtual PC-9801 with
// whatever is attached to it (a simulated device in tests, a host tty in
// real use).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// An interrupt handler: what a vector holds. The machine calls it with the
// interrupt flag clear and restores the flag when it returns (as IRET does).
using InterruptHandler = void (*)();

// I/O ports. Port 0x5F is the wait port: each write lasts about 0.6 us.
uint8_t port_read(uint8_t port);
void port_write(uint8_t port, uint8_t value);
constexpr uint8_t io_wait_port = 0x5F;
void io_wait(); // one write to the wait port

// The interrupt flag. interrupts_save_disable returns the flag as it was
// (1 set, 0 clear) and clears it; interrupts_restore puts it back, so such
// sections nest. Plain enable and disable are for interrupt handlers.
uint16_t interrupts_save_disable();
void interrupts_restore(uint16_t saved);
void interrupts_enable();
void interrupts_disable();

// Interrupt vectors 0x00 to 0xFF.
InterruptHandler vector_get(uint8_t number);
void vector_set(uint8_t number, InterruptHandler handler);
constexpr uint8_t vector_stop_key = 0x06;
constexpr uint8_t vector_rs232c = 0x0C;
constexpr uint8_t vector_break = 0x23; // the system's Ctrl-C exit

// The BIOS work area in segment 0. Bit 7 of 0000:0501 chooses the timer
// clock: set, 1.9968 MHz; clear, 2.4576 MHz.
uint8_t bios_byte(uint16_t offset);
constexpr uint16_t bios_timer_clock_offset = 0x0501;
constexpr uint8_t bios_timer_clock_8mhz = 0x80;

// Text written straight to the screen at the cursor, never redirected.
void console_write(const char* text);
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Standard output and standard error: text streams.
void stdout_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stderr_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The system's text for the last failed file operation, with a line feed.
const char* error_text();

// Waits for one key and returns its character code, without echo.
uint16_t key_read();

// Returns after about that many milliseconds, at once for 0. The interrupt
// flag stays as the caller had it.
void wait_ms(uint16_t milliseconds);

// The time in whole seconds; only differences mean anything.
int32_t clock_seconds();

struct MachineDate {
    int16_t year;  // four digits
    int16_t month; // 1 to 12
    int16_t day;   // 1 to 31
};
MachineDate date_today();

// The system's double-byte lead-byte table.
bool is_lead_byte(uint8_t byte);

// How the system's paths are made: separators, drive letters, and the
// limits of each part in bytes (0: no limit of its own).
struct PathRules {
    const char* separators;    // bytes that separate directories
    char join_separator;       // the separator that merge_path adds
    bool has_drives;           // "A:" at the start names a drive
    uint16_t path_limit;       // characters of an argument that are looked at; the merged path's limit
    uint16_t directory_limit;
    uint16_t name_limit;
    uint16_t extension_limit;  // the dot included
    // Where a path is longer than the system takes: false, it is cut to the
    // limits (the PC-9801's way); true, it is refused (the command line
    // says so and ends). component_limit: bytes of one name between
    // separators that the system takes (0: no limit of its own).
    bool refuse_long_paths;
    uint16_t component_limit;
};
const PathRules& path_rules();

// How the system reads a command line where a host's habits differ from
// the PC-9801's.
struct CommandLineRules {
    // "--" ends the options; "--help" and "-h" ask for the usage text,
    // "--version" for the name and version; an argument that begins with
    // "/" and holds another "/" is a path, not an option (but "/P/..."
    // names the serial device).
    bool unix_arguments;
    // Lines that end the usage text, each with its line feed; null: none.
    const char* usage_lines;
};
const CommandLineRules& command_line_rules();

// Files, always in binary mode: "rb" or "wb".
struct MachineFile;
MachineFile* file_open(const char* path, const char* mode); // null on failure
int16_t file_close(MachineFile* file);                      // non-zero on failure
int16_t file_getc(MachineFile* file);                       // a byte, or file_eof
int16_t file_putc(uint8_t byte, MachineFile* file);         // the byte, or file_eof
int16_t file_seek_end(MachineFile* file);                   // 0, or non-zero on failure
int16_t file_seek_start(MachineFile* file);
int32_t file_tell(MachineFile* file);                       // -1 on failure
int16_t file_error(MachineFile* file);                      // non-zero after a failed read or write
constexpr int16_t file_eof = -1;
// Whether a file of that name is there (asked before a backup overwrites it).
bool file_exists(const char* path);
// The file written is a whole backup: where the system replaces an old file
// only by a whole new one, it may now take the old one's place at the close.
void file_mark_complete(MachineFile* file);
// Whether the file's size fits the program's signed 32-bit sizes (true when
// the system cannot tell; the PC-9801's files always fit).
bool file_size_fits(const char* path);

// The serial device of a host behind the RS-232C port. The PC-9801's port
// is built in: no option names a device and its line is always there.
// serial_device_usage: the usage text's line for the option that names the
// device (with its line feed), or null when there is no such option.
const char* serial_device_usage();
void serial_device_choose(const char* device);
// Attaches the port to its line; called before the port is opened. Null
// when the line is there, else why not: the device, ": " and the system's
// text.
const char* serial_line_attach();
// Whether the host ended the transfer because its line went dead under it
// (a device that hung up): the run is then a failed one, however the loop
// ended. Always false on the PC-9801.
bool serial_line_lost();

// Memory blocks; null when there is no room. Blocks live until the program ends.
void* memory_alloc(uint16_t size);

// Ends the program with that status.
[[noreturn]] void program_exit(int16_t status);
