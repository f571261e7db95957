// Intel 8259A programmable interrupt controller, the PC-9801's master:
// ports 0x00 (A0 = 0) and 0x02 (A0 = 1). Fixed priority, IR0 highest.
#pragma once

#include <cstdint>
#include <optional>

class I8259 {
public:
    static constexpr uint8_t offset_command = 0; // ICW1, OCW2, OCW3; read IRR or ISR
    static constexpr uint8_t offset_data = 1;    // ICW2 to ICW4, OCW1 (mask)

    static constexpr uint8_t ocw2_nonspecific_eoi = 0x20;

    // As the BIOS leaves it: initialised, edge-triggered, with this vector
    // base and mask.
    I8259(uint8_t vector_base, uint8_t mask);

    uint8_t read(uint8_t offset);
    void write(uint8_t offset, uint8_t value);

    // An interrupt request input. Edge-triggered: a rising edge sets the
    // request bit; it stays set until acknowledged even if the line falls.
    // (In level mode, ICW1 bit 3, the request follows the line.)
    void set_irq(int line, bool level);

    // The vector the CPU would get now: the highest-priority request that
    // is not masked and not blocked by an equal or higher in-service bit.
    std::optional<uint8_t> pending_vector() const;
    // INTA: sets that in-service bit, clears its request, returns the vector.
    uint8_t acknowledge();

    uint8_t mask() const;
    uint8_t requests() const;
    uint8_t in_service() const;
    uint8_t vector_base() const;

private:
    // Members of the model's state follow here.
};
