// The driver's state, shared by the main-line operations and com_isr.
#include "comm/com.h"

ComQueue rx_queue;
ComQueue tx_queue;
uint8_t xoff_pending;
uint8_t xon_pending;
uint8_t tx_active;
uint8_t xonxoff_mode;
uint8_t rts_mode;
uint8_t command_byte;
uint8_t port_open;
void (*saved_vector)();
uint8_t saved_port_c;
uint8_t saved_pic_mask;

void com_startup_state()
{
    rx_queue = ComQueue {};
    tx_queue = ComQueue {};
    xoff_pending = 0;
    xon_pending = 0;
    tx_active = 0;
    xonxoff_mode = 0;
    rts_mode = 0;
    command_byte = 0;
    port_open = 0;
    saved_vector = nullptr;
    saved_port_c = 0;
    saved_pic_mask = 0;
}
