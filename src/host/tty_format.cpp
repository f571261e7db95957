#include "host/tty_format.h"

#include <cstdlib>

namespace {

struct Speed {
    uint32_t bits_per_second;
    speed_t code;
};

constexpr Speed speeds[] = {
    { 50, B50 }, { 75, B75 }, { 110, B110 }, { 134, B134 }, { 150, B150 }, { 200, B200 },
    { 300, B300 }, { 600, B600 }, { 1200, B1200 }, { 1800, B1800 }, { 2400, B2400 },
    { 4800, B4800 }, { 9600, B9600 }, { 19200, B19200 }, { 38400, B38400 },
#ifdef B57600
    { 57600, B57600 },
#endif
#ifdef B115200
    { 115200, B115200 },
#endif
};

}

speed_t nearest_speed(uint32_t bits_per_second)
{
    const Speed* best = &speeds[0];
    for (const Speed& speed : speeds) {
        if (std::llabs(int64_t(speed.bits_per_second) - int64_t(bits_per_second))
            < std::llabs(int64_t(best->bits_per_second) - int64_t(bits_per_second)))
            best = &speed;
    }
    return best->code;
}

std::optional<speed_t> exact_speed(uint32_t bits_per_second)
{
    for (const Speed& speed : speeds) {
        if (speed.bits_per_second == bits_per_second)
            return speed.code;
    }
    return std::nullopt;
}

uint32_t bits_per_second_of(speed_t code)
{
    for (const Speed& speed : speeds) {
        if (speed.code == code)
            return speed.bits_per_second;
    }
    return 0;
}

CharacterFormat format_of(const termios& settings)
{
    CharacterFormat format;
    switch (settings.c_cflag & CSIZE) {
    case CS5:
        format.data_bits = 5;
        break;
    case CS6:
        format.data_bits = 6;
        break;
    case CS7:
        format.data_bits = 7;
        break;
    default:
        format.data_bits = 8;
        break;
    }
    if (!(settings.c_cflag & PARENB))
        format.parity = CharacterFormat::parity_none;
    else
        format.parity = (settings.c_cflag & PARODD) ? CharacterFormat::parity_odd : CharacterFormat::parity_even;
    format.stop_half_bits = (settings.c_cflag & CSTOPB) ? 4 : 2;
    uint32_t bits_per_second = bits_per_second_of(cfgetospeed(&settings));
    format.bit_time = bits_per_second ? (picoseconds_per_second + bits_per_second / 2) / bits_per_second : 0;
    return format;
}

void set_character_format(termios& settings, const CharacterFormat& format)
{
    tcflag_t size = format.data_bits == 5 ? CS5 : format.data_bits == 6 ? CS6 : format.data_bits == 7 ? CS7 : CS8;
    settings.c_cflag &= tcflag_t(~character_flags);
    settings.c_cflag |= size;
    if (format.parity != CharacterFormat::parity_none)
        settings.c_cflag |= PARENB | (format.parity == CharacterFormat::parity_odd ? PARODD : 0);
    if (format.stop_half_bits > 2)
        settings.c_cflag |= CSTOPB;
}
