// The two queues between the main line and com_isr, and the main line's
// three operations on them. Each operation runs with interrupts disabled
// and gives the caller back its own interrupt state.
#include "comm/com.h"
#include "comm/ports.h"
#include "machine/services.h"

void queue_clear(ComQueue* queue)
{
    queue->write_pos = queue->base;
    queue->read_pos = queue->base;
    queue->count = 0;
    queue->stopped = 0;
    queue->error_latch = 0;
}

void queue_init(ComQueue* queue, uint16_t capacity)
{
    queue->capacity = capacity;
    // The marks are worked out on the capacity as a signed 16-bit number.
    // Only the receive queue's are consulted, and its capacity is at most
    // 32767 entries, so they are never negative where they matter.
    int16_t entries = int16_t(capacity);
    queue->high_mark = uint16_t(entries / 2 + entries / 4);
    queue->low_mark = uint16_t(entries / 4);
    queue_clear(queue);
}

uint16_t com_put(uint8_t byte)
{
    uint16_t saved = interrupts_save_disable();
    if (tx_queue.count >= tx_queue.capacity) {
        interrupts_restore(saved);
        return com_tx_full;
    }
    *tx_queue.write_pos = byte;
    if (++tx_queue.write_pos == tx_queue.end)
        tx_queue.write_pos = tx_queue.base;
    tx_queue.count++;
    // Also while the peer holds the line: the handler switches the
    // transmitter-ready interrupt off again until the peer's XON comes.
    port_write(system_port_control, set_txrdy_enable);
    tx_active = 1;
    interrupts_restore(saved);
    return com_done;
}

uint16_t com_get(uint8_t* data)
{
    uint16_t saved = interrupts_save_disable();
    if (rx_queue.count == 0) {
        interrupts_restore(saved);
        return com_rx_empty;
    }
    *data = rx_queue.read_pos[0];
    uint16_t status = rx_queue.read_pos[1];
    rx_queue.read_pos += 2;
    if (rx_queue.read_pos == rx_queue.end)
        rx_queue.read_pos = rx_queue.base;
    rx_queue.count--;
    if (rx_queue.stopped && rx_queue.count <= rx_queue.low_mark) {
        if (xonxoff_mode) {
            // rx.stopped stays set until the handler has sent the XON.
            xon_pending = 1;
            tx_active = 1;
            port_write(system_port_control, set_txrdy_enable);
            io_wait();
        } else if (rts_mode) {
            command_byte = uint8_t(command_byte | command_rts);
            port_write(usart_control_port, command_byte);
            io_wait();
            io_wait();
            rx_queue.stopped = 0;
        }
    }
    interrupts_restore(saved);
    return status;
}

uint16_t com_queue_status(QueueStatus* status)
{
    uint16_t saved = interrupts_save_disable();
    uint16_t rx_count = rx_queue.count;
    uint16_t tx_count = tx_queue.count;
    uint16_t rx_stopped = rx_queue.stopped;
    uint16_t tx_held = tx_queue.stopped;
    interrupts_restore(saved);
    status->rx_count = rx_count;
    status->rx_stopped = rx_stopped;
    status->tx_count = tx_count;
    status->tx_held = tx_held;
    // Take and clear the latch in one exchange: the handler runs only at a
    // service call, and there is none between the read and the clear.
    uint8_t latch = rx_queue.error_latch;
    rx_queue.error_latch = 0;
    return uint16_t(latch << 8);
}
