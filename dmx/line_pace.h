// SPDX-License-Identifier: MIT
// When the line can take the next frame: a clock of the line's own pace.
//
// Principles of operation: the library lets at most 12 bytes go ahead of the line, and
// SENDBYTE waits while they are there. A frame whose value was chosen before such a wait would
// go out with a value up to a frame old, so the sender does not hand a frame over until the
// library can take all three of its bytes at once: while the bytes already handed over would
// keep the line busy for at most 9 more byte times (the library's 12 less the frame). The
// library's queue then never runs dry while there is something to send (the line stays busy
// through up to 9 byte times of a late wake-up), and a frame's first byte reaches the line at
// most 12 byte times after its value was chosen. The model is the library's own: every byte
// takes one character time (10 bits at 9600 baud), from when it was handed over or the line
// was free, whichever is later.
//
// Where the line is slower than modelled (a driver that holds more), SENDBYTE still waits
// inside the library; a send that waited shows the library's queue full when it returned, and
// the model takes that as its new start.
//
// Invariant: pure; the time is handed in, nanoseconds on one monotonic clock.
#pragma once

namespace lanterix::dmx {

inline constexpr long long byteNanoseconds = 10'000'000'000LL / 9600; // 10 bits at 9600 baud
inline constexpr int libraryQueueBytes = 12;
inline constexpr int frameBytes = 3;

class LinePace
{
public:
    // When a frame may be handed over without waiting in the library.
    long long roomAt() const
    {
        return m_lineFreeAt - (libraryQueueBytes - frameBytes) * byteNanoseconds;
    }
    // A frame was handed over from started to returned.
    void sent(long long started, long long returned);
    // The port opened again: the line is empty.
    void reset() { m_lineFreeAt = 0; }
    long long lineFreeAt() const { return m_lineFreeAt; }

private:
    long long m_lineFreeAt = 0;
};

} // namespace lanterix::dmx
