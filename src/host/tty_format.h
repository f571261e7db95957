// A tty's speed and character format in the terms of the serial line: the
// speeds a termios has, and its size, parity and stop bits.
#pragma once

#include "machine/serial_line.h"

#include <cstdint>
#include <optional>
#include <termios.h>

// The bits of c_cflag that make the character format.
constexpr tcflag_t character_flags = CSIZE | PARENB | PARODD | CSTOPB;

// The tty's speed nearest to a rate (a rate between two speeds gets the
// lower one).
speed_t nearest_speed(uint32_t bits_per_second);

// The tty's speed of exactly that rate, if it has one.
std::optional<speed_t> exact_speed(uint32_t bits_per_second);

// The rate of a speed code; 0 for a code that is not in the table.
uint32_t bits_per_second_of(speed_t code);

// The character format a tty is set to, with the bit time of its output
// speed (0 when that speed is unknown).
CharacterFormat format_of(const termios& settings);

// Sets size, parity and stop bits from a format; the speed and all other
// flags stay as they are.
void set_character_format(termios& settings, const CharacterFormat& format);
