#include "host/tty_marks.h"

bool TtyMarkDecoder::take(uint8_t byte, TtyCharacter& character)
{
    switch (m_state) {
    case State::plain:
        if (byte == 0xFF) {
            m_state = State::after_ff;
            return false;
        }
        character = { TtyCharacter::Kind::data, byte };
        return true;
    case State::after_ff:
        if (byte == 0x00) {
            m_state = State::after_ff_00;
            return false;
        }
        // 0xFF 0xFF is a data byte 0xFF; nothing else follows a lone 0xFF.
        m_state = State::plain;
        character = { TtyCharacter::Kind::data, byte };
        return true;
    case State::after_ff_00:
        break;
    }
    m_state = State::plain;
    // A break is 0xFF 0x00 0x00 (a character of zeros with a bad parity or
    // stop bit reads the same).
    character = { byte == 0x00 ? TtyCharacter::Kind::line_break : TtyCharacter::Kind::error, byte };
    return true;
}
