// The PC-9801 ports and chip bits that the driver uses (internal to comm/).
#pragma once

#include <cstdint>

constexpr uint8_t pic_command_port = 0x00;  // master 8259
constexpr uint8_t pic_mask_port = 0x02;
constexpr uint8_t usart_data_port = 0x30;   // 8251A
constexpr uint8_t usart_control_port = 0x32;
constexpr uint8_t system_port_b = 0x33;     // 8255
constexpr uint8_t system_port_c = 0x35;
constexpr uint8_t system_port_control = 0x37;
constexpr uint8_t timer_counter2_port = 0x75; // 8253
constexpr uint8_t timer_control_port = 0x77;

constexpr uint8_t pic_eoi = 0x20;
constexpr uint8_t pic_irq4_mask = 0x10;

// 8251A status.
constexpr uint8_t status_txrdy = 0x01;
constexpr uint8_t status_rxrdy = 0x02;
constexpr uint8_t status_errors = 0x38; // parity, overrun, framing
constexpr uint8_t status_break = 0x40;

// 8251A command.
constexpr uint8_t command_send_break = 0x08;
constexpr uint8_t command_rts = 0x20;

// Port C bit set/reset through the 8255 control port.
constexpr uint8_t set_rxrdy_enable = 0x01;
constexpr uint8_t set_txrdy_enable = 0x05;

// Port C interrupt enables: bit 0 RxRDY, bit 1 TxEMPTY, bit 2 TxRDY.
constexpr uint8_t port_c_enables = 0x07;
