// SPDX-License-Identifier: MIT
#include "frame_decoder.h"

namespace lanterix::device {

// Groups bytes in threes, stamping a frame with the times of its first and last byte, and leaves
// the range check to a separate test that DeviceState::apply makes.
bool isWellFormed(const Frame& frame)
{
    return frame.address >= 1 && frame.address <= addressCount && frame.registerNumber >= 1 &&
           frame.registerNumber <= movingLightRegister;
}

std::optional<Frame> FrameDecoder::feed(std::uint8_t byte, double milliseconds)
{
    if (m_count < 2) {
        if (m_count == 0)
            m_firstByteMilliseconds = milliseconds;
        m_pending[static_cast<std::size_t>(m_count++)] = byte;
        return std::nullopt;
    }
    // Resets the count only; m_pending still holds the two bytes used below.
    m_count = 0;
    return Frame{milliseconds, m_firstByteMilliseconds, m_pending[0], m_pending[1], byte};
}

} // namespace lanterix::device
