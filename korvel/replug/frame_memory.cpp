// SPDX-License-Identifier: MIT
#include "replug/frame_memory.h"

namespace korvel {

void FrameMemory::clear()
{
    *this = FrameMemory();
}

void FrameMemory::add(uint8_t byte)
{
    m_partial.bytes[m_position++] = byte;
    if (m_position < 3)
        return;
    m_position = 0;
    int found = 0;
    while (found < m_count && (m_frames[found].bytes[0] != m_partial.bytes[0] ||
                               m_frames[found].bytes[1] != m_partial.bytes[1]))
        ++found;
    if (found == capacity)
        found = 0; // full and a new pair: the pair sent longest ago makes room
    if (found == m_count)
        ++m_count;
    for (int index = found; index + 1 < m_count; ++index)
        m_frames[index] = m_frames[index + 1];
    m_frames[m_count - 1] = m_partial;
}

} // namespace korvel
