// What a tty with PARMRK (and INPCK) hands over, one character at a time:
// 0xFF 0xFF is a data byte 0xFF; 0xFF 0x00 0x00 a break; 0xFF 0x00 c a
// character c with a parity or framing error (the tty does not tell which);
// every other byte is itself. A mark may be split between two reads.
#pragma once

#include <cstdint>

struct TtyCharacter {
    enum class Kind { data, error, line_break } kind;
    uint8_t data;
    bool lost_before = false; // for the owner: characters were dropped before it
};

class TtyMarkDecoder {
public:
    // Returns true with `character` filled when one is complete; its
    // lost_before is left false.
    bool take(uint8_t byte, TtyCharacter& character);

private:
    enum class State { plain, after_ff, after_ff_00 } m_state = State::plain;
};
