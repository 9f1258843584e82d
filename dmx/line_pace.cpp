// SPDX-License-Identifier: MIT
#include "line_pace.h"

namespace lanterix::dmx {

void LinePace::sent(long long started, long long returned)
{
    const long long from = m_lineFreeAt > started ? m_lineFreeAt : started;
    m_lineFreeAt = from + frameBytes * byteNanoseconds;
    // Waiting inside the library for longer than a byte time means its queue was full.
    if (returned - started > byteNanoseconds) {
        const long long full = returned + (libraryQueueBytes - 1) * byteNanoseconds;
        if (full > m_lineFreeAt)
            m_lineFreeAt = full;
    }
}

} // namespace lanterix::dmx
