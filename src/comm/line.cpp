// Line operations beside the queues: status, command byte, break, reset.
#include "comm/com.h"
#include "comm/ports.h"
#include "machine/services.h"

uint16_t com_line_status(uint16_t* line)
{
    uint16_t saved = interrupts_save_disable();
    uint8_t status = port_read(usart_control_port);
    io_wait();
    io_wait();
    uint8_t modem = port_read(system_port_b);
    io_wait();
    *line = uint16_t(status << 8 | modem);
    uint8_t latch = rx_queue.error_latch;
    rx_queue.error_latch = 0;
    interrupts_restore(saved);
    return uint16_t(latch << 8);
}

uint16_t com_set_command(uint8_t command)
{
    uint16_t saved = interrupts_save_disable();
    command_byte = command;
    port_write(usart_control_port, command_byte);
    io_wait();
    io_wait();
    interrupts_restore(saved);
    return com_done;
}

uint16_t com_send_break()
{
    uint16_t saved = interrupts_save_disable();
    command_byte = uint8_t(command_byte | command_send_break);
    port_write(usart_control_port, command_byte);
    io_wait();
    io_wait();
    interrupts_restore(saved);

    // The break lasts 300 ms with the caller's interrupt state, so the
    // handler keeps running meanwhile.
    wait_ms(300);

    saved = interrupts_save_disable();
    command_byte = uint8_t(command_byte & ~command_send_break);
    port_write(usart_control_port, command_byte);
    io_wait();
    io_wait();
    interrupts_restore(saved);
    return com_done;
}

uint16_t com_reset()
{
    uint16_t saved = interrupts_save_disable();
    queue_clear(&tx_queue);
    queue_clear(&rx_queue);
    xon_pending = 0;
    xoff_pending = 0;
    tx_active = 0;
    // The same command again: clears the error flags; RTS stays as it is.
    port_write(usart_control_port, command_byte);
    io_wait();
    io_wait();
    interrupts_restore(saved);
    return com_done;
}
