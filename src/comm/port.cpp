// Line settings, and opening and closing the port: the 8253 baud-rate
// generator, the 8251A, the 8255's interrupt enables, the 8259 mask and
// the INT 0Ch vector.
#include "comm/com.h"
#include "comm/ports.h"
#include "machine/services.h"

namespace {

// 8251A asynchronous mode byte: bits 1-0 clock factor (10: times 16),
// bits 3-2 character length, bit 4 parity enable, bit 5 even parity,
// bits 7-6 stop bits.
constexpr uint8_t data_bits_table[4] = { 0x02, 0x06, 0x0A, 0x0E }; // 5 to 8 bits, times 16
constexpr uint8_t stop_bits_table[3] = { 0x40, 0x80, 0xC0 };       // 1, 1.5, 2
constexpr uint8_t parity_table[3] = { 0x00, 0x30, 0x10 };          // none, even, odd

// 8253 counter 2 divisors by timer clock (0: 2.4576 MHz, 1: 1.9968 MHz)
// and speed code; the line runs at clock / (16 * divisor).
constexpr uint16_t divisor_table[2][11] = {
    { 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2 },
    { 1664, 832, 416, 208, 104, 52, 26, 13, 6, 3, 2 },
};
constexpr uint16_t speed_codes = 11;

constexpr uint8_t timer_counter2_square_wave = 0xB6; // counter 2, low then high, mode 3, binary
constexpr uint8_t usart_internal_reset = 0x40;
// Transmit enable, DTR, receive enable, error reset, RTS.
constexpr uint8_t usart_command_open = 0x37;

uint8_t timer_clock_8mhz()
{
    return (bios_byte(bios_timer_clock_offset) & bios_timer_clock_8mhz) ? 1 : 0;
}

void usart_control(uint8_t value)
{
    port_write(usart_control_port, value);
    io_wait();
    io_wait();
}

}

int16_t com_open(const ComConfig* config)
{
    uint8_t clock = timer_clock_8mhz();

    if (config->speed >= speed_codes || config->data_bits > 3 || config->stop_bits > 2 || config->parity > 2
        || config->flow > 2 || config->rx_size < 2 || config->tx_size < 1)
        return com_open_refused;

    uint8_t mode = uint8_t(data_bits_table[config->data_bits] | stop_bits_table[config->stop_bits]
        | parity_table[config->parity]);
    uint16_t divisor = divisor_table[clock][config->speed];

    // An odd receive size leaves its last byte unused.
    uint16_t rx_entries = uint16_t(config->rx_size / 2);
    rx_queue.base = config->rx_buffer;
    rx_queue.end = config->rx_buffer + 2 * rx_entries;
    tx_queue.base = config->tx_buffer;
    tx_queue.end = config->tx_buffer + config->tx_size;
    queue_init(&rx_queue, rx_entries);
    queue_init(&tx_queue, config->tx_size);

    tx_active = 0;
    xon_pending = 0;
    xoff_pending = 0;
    xonxoff_mode = 0;
    rts_mode = 0;
    if (config->flow == 1)
        xonxoff_mode = 1;
    else if (config->flow == 2)
        rts_mode = 1;

    // The queues are ready and no source is enabled yet, so the handler
    // never meets a half-prepared queue.
    saved_vector = vector_get(vector_rs232c);
    vector_set(vector_rs232c, com_isr);

    uint16_t saved = interrupts_save_disable();
    port_write(timer_control_port, timer_counter2_square_wave);
    port_write(timer_counter2_port, uint8_t(divisor & 0xFF));
    port_write(timer_counter2_port, uint8_t(divisor >> 8));
    // The 8251A's software reset: three zeros leave it taking a command
    // whatever it expected, and the internal reset then wants a mode byte.
    usart_control(0x00);
    usart_control(0x00);
    usart_control(0x00);
    usart_control(usart_internal_reset);
    usart_control(mode);
    command_byte = usart_command_open;
    usart_control(command_byte);

    saved_port_c = port_read(system_port_c);
    io_wait();
    // Receiver-ready and transmitter-ready interrupts on, transmitter-empty
    // off, the bits of other devices kept.
    port_write(system_port_c, uint8_t((saved_port_c & 0xFD) | 0x05));
    saved_pic_mask = port_read(pic_mask_port);
    port_write(pic_mask_port, uint8_t(saved_pic_mask & ~pic_irq4_mask));

    port_open = 1;
    interrupts_restore(saved);
    return 0;
}

uint16_t com_close()
{
    if (!port_open)
        return com_not_open;

    uint16_t saved = interrupts_save_disable();
    // IRQ 4 back to its saved mask bit, and every bit masked before masked again.
    uint8_t mask = port_read(pic_mask_port);
    port_write(pic_mask_port, uint8_t((mask & ~pic_irq4_mask) | saved_pic_mask));
    // The three RS-232C enables back as they were, the other bits kept.
    uint8_t port_c = port_read(system_port_c);
    io_wait();
    port_write(system_port_c, uint8_t((port_c & ~port_c_enables) | saved_port_c));
    // The vector goes back before interrupts are allowed again: if whoever
    // had the port before left its sources enabled and IRQ 4 unmasked, the
    // next RS-232C interrupt is theirs, and our handler must not take it and
    // rewrite the enables just restored.
    vector_set(vector_rs232c, saved_vector);
    port_open = 0;
    interrupts_restore(saved);
    return 0;
}

int16_t com_speed_valid(int16_t speed_code)
{
    int16_t limit = timer_clock_8mhz() ? 8 : 7;
    return speed_code >= 0 && speed_code <= limit ? 1 : 0;
}
