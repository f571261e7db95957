// The driver of the PC-9801's built-in RS-232C port (8251A USART on IRQ 4):
// two queues between the main line and the interrupt handler, XON/XOFF or
// RTS flow control, and the port's opening and closing. This header is the
// driver's whole interface.
#pragma once

#include <cstdint>

// The control block of one queue. The receive queue holds two-byte entries
// (status * 256 + data, low byte first), the transmit queue plain bytes.
struct ComQueue {
    uint8_t* base;
    uint8_t* end;        // first byte past the usable part of the buffer
    uint16_t capacity;   // entries
    uint16_t high_mark;  // capacity / 2 + capacity / 4
    uint16_t low_mark;   // capacity / 4
    uint8_t* write_pos;
    uint8_t* read_pos;
    uint16_t count;
    uint8_t stopped;     // receive: we stopped the peer; transmit: the peer holds us
    uint8_t error_latch; // receive: 2 after a byte was lost to a full queue
};

// A snapshot of both queues.
struct QueueStatus {
    uint16_t rx_count;
    uint16_t rx_stopped;
    uint16_t tx_count;
    uint16_t tx_held;
};

// Line parameters for com_open.
struct ComConfig {
    uint16_t speed;     // 0 to 10: a row of the divisor table (2 = 300 ... 8 = 19200)
    uint8_t data_bits;  // 0 to 3: 5, 6, 7, 8 bits
    uint8_t stop_bits;  // 0 to 2: 1, 1.5, 2
    uint8_t parity;     // 0 to 2: none, even, odd
    uint8_t flow;       // 0 to 2: none, XON/XOFF, RTS
    uint16_t rx_size;   // bytes, 2 or more; the queue holds rx_size / 2 entries
    uint8_t* rx_buffer;
    uint16_t tx_size;   // bytes, 1 or more
    uint8_t* tx_buffer;
};

// Results.
constexpr uint16_t com_done = 0;
constexpr uint16_t com_tx_full = 0xFF00;
constexpr uint16_t com_rx_empty = 0xFE00;
constexpr uint16_t com_rx_lost = 0x0200;
constexpr int16_t com_open_refused = -1;
constexpr uint16_t com_not_open = 0x100;

// Flow-control characters.
constexpr uint8_t com_xon = 0x11;
constexpr uint8_t com_xoff = 0x13;

// Driver state (module-level; all zero when the program starts).
extern ComQueue rx_queue;
extern ComQueue tx_queue;
extern uint8_t xoff_pending;
extern uint8_t xon_pending;
extern uint8_t tx_active;
extern uint8_t xonxoff_mode;
extern uint8_t rts_mode;
extern uint8_t command_byte;
extern uint8_t port_open;
extern void (*saved_vector)();
extern uint8_t saved_port_c;
extern uint8_t saved_pic_mask;

void queue_init(ComQueue* queue, uint16_t capacity);
void queue_clear(ComQueue* queue);

// The handler of INT 0Ch.
void com_isr();

uint16_t com_put(uint8_t byte);
uint16_t com_get(uint8_t* data);
uint16_t com_queue_status(QueueStatus* status);
uint16_t com_line_status(uint16_t* line);
uint16_t com_set_command(uint8_t command);
uint16_t com_send_break();
uint16_t com_reset();

int16_t com_open(const ComConfig* config);
uint16_t com_close();
int16_t com_speed_valid(int16_t speed_code);

// Puts the driver state back as it is when the program starts, for a
// machine that runs the program more than once.
void com_startup_state();
