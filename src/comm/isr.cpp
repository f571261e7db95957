// The handler of INT 0Ch (IRQ 4): at most one byte in each direction per
// interrupt, and XON/XOFF or RTS flow control.
#include "comm/com.h"
#include "comm/ports.h"
#include "machine/services.h"

namespace {

// Stores one received entry; runs with interrupts enabled. Returns whether
// the entry was stored.
bool receive(uint8_t status, uint8_t data)
{
    if (status & status_errors) {
        // Rewriting the command byte, which carries error reset, clears the
        // USART's error flags; the byte is still kept with its status.
        port_write(usart_control_port, command_byte);
        io_wait();
        io_wait();
    }
    if (status & status_break)
        return false;
    if (xonxoff_mode && (data == com_xon || data == com_xoff)) {
        tx_queue.stopped = data == com_xoff ? 1 : 0;
        return false;
    }
    if (rx_queue.count >= rx_queue.capacity) {
        rx_queue.error_latch = 2;
        return false;
    }
    rx_queue.write_pos[0] = data;
    rx_queue.write_pos[1] = status;
    rx_queue.write_pos += 2;
    if (rx_queue.write_pos == rx_queue.end)
        rx_queue.write_pos = rx_queue.base;
    rx_queue.count++;
    return true;
}

// Asks the peer to stop once the queue is above its high mark; runs with
// interrupts disabled.
void stop_peer_if_full()
{
    if (rx_queue.count <= rx_queue.high_mark || rx_queue.stopped)
        return;
    if (xonxoff_mode) {
        xoff_pending = 1;
        tx_active = 1;
    } else if (rts_mode) {
        command_byte = uint8_t(command_byte & ~command_rts);
        port_write(usart_control_port, command_byte);
        io_wait();
        io_wait();
        rx_queue.stopped = 1;
    }
}

// Sends one byte if the transmitter is ready. A pending XOFF or XON goes
// out even while the peer holds us, as a terminal sends its flow-control
// characters past a stopped output: a peer that holds us can then still be
// stopped before it overruns the receive queue. Data waits for the XON.
void transmit(uint8_t status)
{
    if (!tx_active || !(status & status_txrdy))
        return;
    if (xoff_pending) {
        port_write(usart_data_port, com_xoff);
        xoff_pending = 0;
        rx_queue.stopped = 1;
    } else if (xon_pending) {
        port_write(usart_data_port, com_xon);
        xon_pending = 0;
        rx_queue.stopped = 0;
    } else if (!tx_queue.stopped && tx_queue.count > 0) {
        port_write(usart_data_port, *tx_queue.read_pos);
        if (++tx_queue.read_pos == tx_queue.end)
            tx_queue.read_pos = tx_queue.base;
        tx_queue.count--;
    }
}

}

void com_isr()
{
    // Both of our sources off while we run (TxEMPTY's enable unchanged),
    // so this handler is never re-entered.
    uint8_t port_c = port_read(system_port_c);
    io_wait();
    port_write(system_port_c, uint8_t(port_c & 0xFA));

    // One status read decides both directions.
    uint8_t status = port_read(usart_control_port);
    io_wait();
    io_wait();

    if (status & status_rxrdy) {
        uint8_t data = port_read(usart_data_port);
        interrupts_enable();
        if (receive(status, data)) {
            interrupts_disable();
            stop_peer_if_full();
        }
    }

    interrupts_enable();
    transmit(status);

    interrupts_disable();
    port_write(system_port_control, set_rxrdy_enable);
    io_wait();

    // The transmitter-ready interrupt stays on only while something can be
    // sent: otherwise it would be raised again and again for nothing.
    bool flow_byte = xoff_pending || xon_pending;
    if (flow_byte || (!tx_queue.stopped && tx_queue.count > 0)) {
        port_write(system_port_control, set_txrdy_enable);
        tx_active = 1;
    } else {
        tx_active = 0;
    }

    port_write(pic_command_port, pic_eoi);
}
